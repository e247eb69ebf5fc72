// The debug switch as the library's own code asks it.
#pragma once

namespace vexo {

// 1 when debug logging is on for the calling thread, else 0 (looked up once
// per thread).
int DebugEnabled() noexcept;
// A thread working for another one takes that thread's answer, so that both
// log alike whatever the switch file did meanwhile.
void DebugAdopt(int enabled) noexcept;

}  // namespace vexo
