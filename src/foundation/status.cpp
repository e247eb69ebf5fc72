// The status value, its conversion into the C channels, and the channel mark.
#include "foundation/status.h"

#include <cstdio>
#include <string_view>

#include "foundation/ldap_diagnostic.h"
#include "foundation/ldap_error.h"

namespace vexo {

namespace {

CoreError ThreadCore() noexcept {
    CoreError e;
    e.code = KELBCErrGet();
    std::snprintf(e.file, sizeof e.file, "%s", KELBCErrorGetFile());
    e.line = KELBCErrorGetLine();
    return e;
}

// The names are compared as text up to the terminator, because bytes left behind it by an earlier,
// longer name do not count.
bool SameCore(const CoreError &a, const CoreError &b) noexcept {
    return a.code == b.code && a.line == b.line && std::string_view(a.file) == std::string_view(b.file);
}

}  // namespace

Status &Status::Core(int code, const char *file, int line) noexcept {
    hasCore_ = true;
    core_.code = code;
    // A null file is stored as "", and a name longer than 127 characters is cut to fit.
    std::snprintf(core_.file, sizeof core_.file, "%s", file ? file : "");
    core_.line = line;
    return *this;
}

Status &Status::KeepFirst(const Status &later) {
    // The whole value is replaced, so channel values the earlier success carried go with it.
    if (!Failed() && later.Failed()) *this = later;
    return *this;
}

Status Then(Status first, const Status &next) {
    first.SetResult(next.Result());
    if (next.HasCore()) first.Core(next.CoreValue().code, next.CoreValue().file, next.CoreValue().line);
    if (next.HasLibrary()) first.Library(next.LibraryValue());
    if (next.HasDiagnostic()) first.Diagnostic(next.DiagnosticValue());
    return first;
}

Status ThreadCoreFailure(int fallback) noexcept {
    Status s(-1);
    const CoreError e = ThreadCore();
    // Only the code comes from fallback here; file and line are still what the thread reports.
    if (e.code == 0) return s.Core(fallback, e.file, e.line);
    return s.Core(e.code, e.file, e.line);
}

CoreError CoreSeen(const Status &s) noexcept { return s.HasCore() ? s.CoreValue() : ThreadCore(); }

int Publish(const Status &s) noexcept {
    if (s.HasLibrary()) ErrSet(s.LibraryValue());
    if (s.HasDiagnostic()) SetDiagnostic(s.DiagnosticValue());
    if (s.HasCore()) KELBCErrSetEx(s.CoreValue().code, s.CoreValue().file, s.CoreValue().line);
    return s.Result();
}

ChannelMark::ChannelMark() noexcept
    : libraryStores_(LibraryErrorStores()), diagnosticStores_(DiagnosticStores()), core_(ThreadCore()) {}

// Must run in the thread that took the mark, since both sides of each comparison are that thread's
// state. A core error cleared since the mark also counts as a change: with 0x0D00 at the mark and
// 0 now, the status carries code 0, and publishing it stores that 0.
Status ChannelMark::Since(int result) const {
    Status s(result);
    if (LibraryErrorStores() != libraryStores_) s.Library(ErrGet());
    if (DiagnosticStores() != diagnosticStores_) s.Diagnostic(vexo::Diagnostic());
    const CoreError now = ThreadCore();
    if (!SameCore(now, core_)) s.Core(now.code, now.file, now.line);
    return s;
}

}  // namespace vexo
