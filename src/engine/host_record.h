// The owner of a host record: zeroed when made, released on every path.
#pragma once

#include "engine/ldap_host.h"
#include "vexoldap.h"

namespace vexo {

struct HostRecord {
    VEXOLDAP_HOST host{};
    HostRecord() = default;
    HostRecord(const HostRecord &) = delete;
    HostRecord &operator=(const HostRecord &) = delete;
    ~HostRecord() { vexo::HostFree(&host); }
};

}  // namespace vexo
