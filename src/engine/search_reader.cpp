#include "engine/search_reader.h"

#include <sys/ioctl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "engine/ldif_parse.h"
#include "internal/sys_calls.h"

namespace vexo {
namespace {

constexpr size_t kReadSize = 64 * 1024;

}  // namespace

void LineReader::Drop() {
    buffer_.clear();
    pos_ = end_ = scanned_ = 0;
    eof_ = false;
}

void LineReader::ReadPipe(int fd, WaitBounds *bounds) {
    Drop();
    fd_ = fd;
    bounds_ = bounds;
    stream_ = nullptr;
}

void LineReader::ReadStream(FILE *stream) {
    Drop();
    fd_ = -1;
    bounds_ = nullptr;
    stream_ = stream;
}

Read LineReader::Next(char **line, size_t *len, bool streaming) {
    for (;;) {
        switch (LdifCutLine(buffer_.data(), &pos_, end_, &scanned_, eof_, line, len)) {
        case LdifCut::kLine:
            return Read::kLine;
        case LdifCut::kEnd:
            return Read::kEnd;
        case LdifCut::kTooLarge:
            return Read::kTooLarge;
        case LdifCut::kNeedMore:
            break;
        }
        Read r = Fill(streaming);
        if (r != Read::kLine) return r;
    }
}

Read LineReader::PeekEnd(bool *atEnd, bool streaming) {
    *atEnd = false;
    while (pos_ == end_ && !eof_) {
        Read r = Fill(streaming);
        if (r != Read::kLine) return r;
    }
    *atEnd = pos_ == end_ && eof_;
    return Read::kLine;
}

// Reads more bytes after the unused ones. kLine when bytes came or the end
// was seen.
Read LineReader::Fill(bool streaming) {
    try {
        if (pos_ > 0) {
            std::memmove(buffer_.data(), buffer_.data() + pos_, end_ - pos_);
            end_ -= pos_;
            pos_ = 0;
        }
        if (fd_ >= 0 && buffer_.size() < end_ + kReadSize + 1) buffer_.resize(end_ + kReadSize + 1);
    } catch (const std::bad_alloc &) {
        return Read::kNoMemory;
    }
    return fd_ >= 0 ? FillPipe(streaming) : FillStream();
}

Read LineReader::FillPipe(bool streaming) {
    char *dst = buffer_.data() + end_;
    const size_t room = buffer_.size() - end_ - 1;  // room for a terminator is always kept
    if (streaming) WaitForBatch();
    // The descriptor does not block: a read that finds nothing waits in poll
    // for bytes or a bound, so no wait outlasts the run.
    for (;;) {
        ssize_t m = sys::Read(fd_, dst, room);
        if (m < 0) {
            // A signal caught without SA_RESTART interrupts the read; no byte
            // is lost, read on.
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (!WaitForOutput(fd_, bounds_)) return Read::kTimedOut;
                continue;
            }
            return Read::kError;
        }
        if (m == 0)
            eof_ = true;
        else
            end_ += static_cast<size_t>(m);
        bounds_->answered = true;
        return Read::kLine;
    }
}

// One line of the stream (up to and including its line feed) after the
// unused bytes: nothing beyond it is taken from the stream, which stays the
// caller's to read on.
Read LineReader::FillStream() {
    char *line = nullptr;  // getline's own buffer, released on every return
    size_t cap = 0;
    struct Release {
        char **p;
        ~Release() { std::free(*p); }
    } release{&line};
    size_t got = 0;  // bytes of this line appended so far
    for (;;) {
        errno = 0;
        ssize_t m = getline(&line, &cap, stream_);
        const int err = errno;
        const bool interrupted = std::ferror(stream_) && err == EINTR;
        if (interrupted) std::clearerr(stream_);
        if (m < 0 && err == ENOMEM) return Read::kNoMemory;
        if (m > 0) {
            try {
                buffer_.resize(end_ + static_cast<size_t>(m) + 1);
            } catch (const std::bad_alloc &) {
                return Read::kNoMemory;
            }
            std::memcpy(buffer_.data() + end_, line, static_cast<size_t>(m));
            end_ += static_cast<size_t>(m);
            got += static_cast<size_t>(m);
        }
        if (got > kLdifMaxEntryBytes) return Read::kTooLarge;
        // An interrupted read joins the rest of its line.
        if (interrupted && (got == 0 || buffer_[end_ - 1] != '\n')) continue;
        if (got > 0) {
            // A line without a line feed is the last one, or a read failed.
            if (buffer_[end_ - 1] != '\n') {
                if (std::ferror(stream_)) return Read::kError;
                eof_ = true;
            }
            return Read::kLine;
        }
        if (std::ferror(stream_)) return Read::kError;
        eof_ = true;
        return Read::kLine;
    }
}

// When the buffer is used up and the pipe holds less than a batch, give the
// tool a moment to write more: the reader then wakes once per batch instead
// of once per entry, which costs the tool far less. A tool that has ended or
// writes slowly only adds the one pause.
void LineReader::WaitForBatch() {
    int avail = 0;
    if (ioctl(fd_, FIONREAD, &avail) != 0 || avail >= static_cast<int>(kReadSize)) return;
    struct timespec pause = {0, 1000 * 1000};
    nanosleep(&pause, nullptr);
}

}  // namespace vexo
