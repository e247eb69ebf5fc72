// Splitting a line into tokens at any of a set of delimiter characters.
#include "kelbc_strtok.h"

#include <cstring>
#include <new>
#include <string>

#include "kelbc_error.h"

// Appends the tokens of a line to the caller's existing list and returns their number. Runs of
// delimiters are skipped whole, so "a,,b" split at "," gives 2 tokens and no empty one. Tokens
// pushed before a failure stay in the list.
extern "C" int KELBCStrTok(const char *szLine, const char *szDelim, KELBSzList **ppList) {
    if (!szLine || !szDelim || !ppList || !*ppList) {
        KELBC_ERR_SET(KELBC_ERR_ARG);
        return -1;
    }
    int count = 0;
    try {
        const char *p = szLine;
        for (;;) {
            p += std::strspn(p, szDelim);
            if (!*p) break;
            size_t n = std::strcspn(p, szDelim);
            std::string token(p, n);
            if (KELBCSzListPush(ppList, token.c_str()) < 0) return -1;
            ++count;
            p += n;
        }
    } catch (const std::bad_alloc &) {
        KELBC_ERR_SET(KELBC_ERR_ALLOC);
        return -1;
    }
    return count;
}
