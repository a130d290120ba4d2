#pragma once

// Failures that tests inject (vexa/emu.h): exceptions of named operations, command states of
// runs, wait time-outs. Each is taken once.

#include <cstdint>
#include <optional>
#include <string>

#include "vexa/emu.h"

namespace vexa::detail {

// Throws the exception injected for `op`, if its turn has come.
void check_injected(const char* op);

struct injected_state {
    kds_cmd_state state;
    emu::report_at where;
    std::string message;
};
std::optional<injected_state> take_injected_state(uint64_t run_id);

bool take_wait_timeout(uint64_t runlist_id);

void inject_exception(const std::string& op, const std::string& message, unsigned skip);
void inject_state(uint64_t run_id, injected_state state);
void inject_wait_timeout(uint64_t runlist_id);  // 0: the next wait on any runlist
void clear_injections();

}  // namespace vexa::detail
