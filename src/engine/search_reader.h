// The one reader of a search's output: cuts whole lines, of any length, out
// of a buffer it owns (engine/ldif_parse.h LdifCutLine), and fills the
// buffer from one of two sources:
//   - the tool's pipe (the library's own searches): read with read(2), the
//     descriptor non-blocking, every wait bounded (engine/search_wait.h);
//     what was read beyond the current entry stays for the next read;
//   - a caller's own stream set as a result's output (no tool of ours):
//     read through stdio's public calls one line per fill, so nothing is
//     taken from the stream beyond the line in use, and interrupted reads
//     are joined.
#pragma once

#include <cstdio>
#include <vector>

#include "engine/search_wait.h"

namespace vexo {

enum class Read { kLine, kEnd, kError, kTooLarge, kTimedOut, kNoMemory };

// The reader owns its buffer only: the descriptor, the bounds and the stream
// are its owner's.
class LineReader {
public:
    // Reads the non-blocking descriptor fd, its waits within *bounds (both
    // outlive the reading); drops whatever was read before.
    void ReadPipe(int fd, WaitBounds *bounds);
    // Reads a caller's stream; drops whatever was read before.
    void ReadStream(FILE *stream);

    // The next line, its line feed replaced by a terminator; *len excludes
    // it. The last line of the output may come without a line feed. With
    // streaming (a long listing) a pipe's output is let gather between
    // wake-ups.
    Read Next(char **line, size_t *len, bool streaming);
    // Whether everything was read and the output has ended; reads more when
    // the buffer is empty (blocking within the bounds until bytes or the end
    // arrive).
    Read PeekEnd(bool *atEnd, bool streaming);
    // The output's end was seen.
    bool eof() const { return eof_; }
    // Everything read was used and the output has ended.
    bool done() const { return eof_ && pos_ == end_; }

private:
    void Drop();
    Read Fill(bool streaming);
    Read FillPipe(bool streaming);
    Read FillStream();
    void WaitForBatch();

    int fd_ = -1;
    WaitBounds *bounds_ = nullptr;
    FILE *stream_ = nullptr;
    std::vector<char> buffer_;  // bytes buffer_[pos_, end_) are read but not used
    size_t pos_ = 0, end_ = 0;
    size_t scanned_ = 0;  // bytes after pos_ known to hold no line feed
    bool eof_ = false;
};

}  // namespace vexo
