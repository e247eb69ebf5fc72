// Shared by the white-box tests of the host build from the stored
// configuration (the server type cache, the probes at the same time, the
// reads once the bind is proven): directories of both makes that a suite
// starts once, the appliance joined to one of them, and the ldapsearch a
// test puts in place, a wrapper around the real one that counts its runs.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "engine/ldap_host_bind_config.h"
#include "support/fake_tool.h"
#include "support/files.h"
#include "support/joined_appliance.h"
#include "support/slapd_fixture.h"

namespace bindconfigtest {

// Where the wrapper counts its runs, one line each.
inline constexpr char kCount[] = "/tmp/ldapsearch.runs";
// Where the real tool waits while a wrapper stands in for it.
inline constexpr char kReal[] = "/usr/bin/ldapsearch.vexotest-real";

// A wrapper script: counts the run, runs `body` (shell lines, which may
// answer or fail and exit), then the real tool with the arguments.
inline std::string CountingWrapper(const std::string &body = "") {
    return std::string("#!/bin/sh\necho run >> ") + kCount + "\n" + body + "exec " + kReal + " \"$@\"\n";
}

// The runs counted since the last call.
inline int Runs() {
    const std::string text = vexotest::PathExists(kCount) ? vexotest::ReadFile(kCount) : "";
    int n = 0;
    for (char c : text) n += c == '\n';
    ::unlink(kCount);
    return n;
}

// The suites' base: directories of the appliance's make (vexo_) and, when
// asked for, of another make (other_), three users each, for the whole
// suite; JoinTo joins the appliance to one (again), Tool puts a wrapper in
// place. What a test changed is undone after it, the cache time included.
class JoinedDirectories : public ::testing::Test {
protected:
    static void StartDirectories(bool withOther) {
        vexotest::SlapdOptions vexo;
        vexo.vexoconf = true;
        vexo.users = 3;
        vexo_ = new vexotest::Slapd(vexo);
        if (!withOther) return;
        vexotest::SlapdOptions other;
        other.users = 3;
        other_ = new vexotest::Slapd(other);
    }
    static void StopDirectories() {
        delete other_;
        delete vexo_;
        other_ = vexo_ = nullptr;
    }
    void TearDown() override {
        tool_.reset();
        joined_.reset();
        ::unlink(kCount);
        vexo::SetServerTypeCacheTime(std::chrono::seconds(vexo::kServerTypeCacheSeconds));
    }
    void JoinTo(const vexotest::Slapd &s) {
        joined_.reset();
        joined_ = std::make_unique<vexotest::join::Joined>(
            vexotest::join::JoinSettings{s.HostPort(), s.BaseDN(), s.AdminDN(), s.AdminPassword()});
    }
    void Tool(const std::string &script) {
        tool_.reset();
        tool_ = std::make_unique<vexotest::FakeTool>("/usr/bin/ldapsearch", script);
        ::unlink(kCount);
    }
    static inline vexotest::Slapd *vexo_ = nullptr;
    static inline vexotest::Slapd *other_ = nullptr;
    std::unique_ptr<vexotest::FakeTool> tool_;
    std::unique_ptr<vexotest::join::Joined> joined_;
};

}  // namespace bindconfigtest
