#pragma once

// Inspection and control of the emulated accelerator, for tests only (never included by src/).
//
// The accelerator. Executing a run of a kernel interprets its program over the device copies
// of the buffers its arguments name. The program of a kernel run is the payload of the
// instruction stream in the first argument (lowest index) bound to a live buffer made with
// bo_flag_instruction: the stream (device copy) is an 8-byte header {operation 0, stream size
// S} and a transaction binary of S - 8 bytes, whose 16-byte header holds S - 8 at bytes 12-15;
// the payload follows it. Such a run is a transaction: argument 0 must hold the 8-byte
// operation code 2 and argument 2 the 8-byte word count S / 4. A kernel run without an
// instruction buffer, with a malformed stream or with another operation code or word count
// ends in KDS_CMD_STATE_ERROR. The program of an ext::kernel run is its ELF file after the
// 4-byte magic; its arguments 0 to 2 are not read. An empty payload or ELF program completes
// and changes nothing.
//
// A program is little-endian 32-bit words: program_magic, the op count, then each op's opcode
// and operands. An operand pair (arg, offset) names a kernel argument and a byte offset into
// the memory it names: a buffer argument names that buffer; an 8-byte raw argument is an
// accelerator address (device address + accelerator_base) and names the memory from that
// address to the end of the root buffer holding it. Ops run in order:
//   COPY      src arg, src offset, dst arg, dst offset, bytes   copies bytes (as memmove)
//   ADD_BF16  a arg, a offset, b arg, b offset, dst arg, dst offset, count
//             dst = a + b over count bf16 values, computed in float and rounded to nearest
//             even by the integer rule (lsb = bit 16, + 0x7FFF + lsb, >> 16), without the
//             host conversion's clamp of negative results; a NaN stays a (quiet) NaN, and a
//             NaN operand gives the first NaN operand (a before b), quieted
//   MUL_BF16  as ADD_BF16 with a * b
//   ADD_I8    as ADD_BF16 over int8 values, saturating at -128 and 127
//   COPY_VIA_PACKET  packet arg, packet offset, src offset, dst arg, dst offset, bytes
//             reads a control-packet field, the 48-bit little-endian value in the 6 bytes at
//             (packet arg, packet offset), as a DMA descriptor would; the value is an
//             accelerator address and names memory as an 8-byte raw argument holding it does
//             (so a field patched with a buffer's accelerator address plus the field's file
//             value names that byte of the buffer); copies bytes from (that address + src
//             offset) to (dst arg, dst offset), as memmove
// A malformed program (no magic, an unknown opcode, fewer words than its op count needs) ends
// the run in KDS_CMD_STATE_ERROR before any op runs. An operand whose argument is unset, raw
// but not 8 bytes, an address outside every live buffer, a released or empty buffer, or an
// access outside the memory named ends it in that state at that op; so does a packet field
// whose value is no accelerator address or lies in no live buffer, or a copy range reaching
// past the end of the root buffer the field names. Earlier ops keep their effects. Bytes
// after the last op are ignored.
//
// Everything here is process-wide and thread-safe. Objects are named by ids: unique in the
// process, increasing in creation order, 0 for an empty handle.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vexa/vexa.h"

namespace vexa {
namespace detail {
class operand_memory;
struct latch_state;
}  // namespace detail

namespace emu {

constexpr uint64_t accelerator_base = 0x80000000;
constexpr uint32_t program_magic = 0x31455851;  // the bytes "QXE1"
enum opcode : uint32_t { op_copy = 1, op_add_bf16 = 2, op_mul_bf16 = 3, op_add_i8 = 4, op_copy_via_packet = 5 };

// Ids.
VEXA_API uint64_t id(const device& x);
VEXA_API uint64_t id(const vexbin& x);
VEXA_API uint64_t id(const hw_context& x);
VEXA_API uint64_t id(const kernel& x);
VEXA_API uint64_t id(const elf& x);
VEXA_API uint64_t id(const module& x);
VEXA_API uint64_t id(const bo& x);
VEXA_API uint64_t id(const run& x);
VEXA_API uint64_t id(const runlist& x);

// Buffers. The functions taking a buffer throw std::runtime_error for an empty one.
struct buffer_info {
    uint64_t id = 0;
    uint64_t root_id = 0;  // the root buffer (itself for a root)
    uint64_t address = 0;  // device address
    std::size_t size = 0;
    std::size_t offset = 0;  // offset in the root
    uint32_t flags = 0;      // a sub-buffer reports its root's flags and group
    int group = 0;
    std::string kind;  // "context" (bo(hw_context...)), "device" (ext::bo) or "sub"
};
VEXA_API buffer_info info(const bo& buffer);
// The live buffer whose first byte is at `device_address` (the earliest made when a parent and
// its sub-buffers share it); empty when there is none.
VEXA_API bo buffer_at(uint64_t device_address);
VEXA_API std::vector<uint8_t> host_bytes(const bo& buffer);
VEXA_API std::vector<uint8_t> device_bytes(const bo& buffer);
// Writes the device copy as the accelerator would; the range must lie in the buffer.
VEXA_API void set_device_bytes(const bo& buffer, std::size_t offset, const void* data, std::size_t size);
VEXA_API void set_device_memory_limit(uint64_t bytes);  // applies to later allocations
VEXA_API uint64_t device_memory_limit();

// Live objects, in creation order.
VEXA_API std::vector<bo> live_buffers();
VEXA_API std::vector<run> live_runs();
VEXA_API std::vector<runlist> live_runlists();

struct live_counts {
    std::size_t devices = 0, vexbins = 0, hw_contexts = 0, kernels = 0, elfs = 0, modules = 0;
    std::size_t buffers = 0;  // root buffers and sub-buffers
    std::size_t runs = 0, runlists = 0;
    uint64_t device_memory = 0;  // bytes of live root buffers
};
VEXA_API live_counts live();

// Objects' recorded properties.
enum class arg_kind { unset, buffer, empty_buffer, bytes };
struct run_arg {
    arg_kind kind = arg_kind::unset;
    bo buffer;                   // buffer argument, while the buffer lives
    uint64_t buffer_id = 0;      // buffer argument (kept after the buffer is gone)
    uint64_t address = 0;        // its device address
    std::vector<uint8_t> bytes;  // raw argument
    // Raw bytes as a little-endian number (the first 8 bytes at most).
    uint64_t value() const {
        uint64_t v = 0;
        for (std::size_t i = bytes.size() < 8 ? bytes.size() : 8; i > 0; --i) v = v << 8 | bytes[i - 1];
        return v;
    }
};
// Index i holds argument i; the vector ends at the highest index set.
VEXA_API std::vector<run_arg> run_args(const run& r);
VEXA_API std::string kernel_name(const run& r);
VEXA_API std::map<std::string, uint32_t> qos(const hw_context& context);
VEXA_API uuid context_uuid(const hw_context& context);
VEXA_API std::vector<uuid> registered_uuids(const device& dev);
VEXA_API std::vector<run> runs_of(const runlist& list);
VEXA_API std::map<std::string, std::string> ini_settings();

// Submissions (runlist::execute calls) of `context` that wait for their turn behind the one
// the context is running; a run held by a latch keeps its submission running.
VEXA_API std::size_t submissions_waiting(const hw_context& context);
// Submissions run by every context of the process so far, and the time spent running them
// (each from its first run's start to its last run's end); for benchmarks that weigh device
// time.
struct turn_totals {
    uint64_t turns = 0;
    uint64_t nanoseconds = 0;
};
VEXA_API turn_totals context_turns();

// The event log: every successful operation of vexa.h, in order, and what the accelerator
// does, while the log is on. It is off from the start, so that runs outside such tests cost
// neither a lock nor an event per operation: a test that reads the log turns it on first.
// `object` is the acting or created object; the other fields, per `op`:
//   device::device            index = device index
//   device::register_vexbin   target = the vexbin; text = its uuid
//   vexbin::vexbin            size = file bytes; text = path
//   vexbin::get_uuid          text = the uuid
//   hw_context::hw_context    target = the device; text = the uuid
//   kernel::kernel            target = the context; text = name
//   ext::kernel::kernel       target = the context; value = the module; text = name
//   kernel::group_id          index = argument; value = the group
//   elf::elf                  size = file bytes; text = path
//   module::module            target = the elf
//   bo::bo                    target = the context; address, size; value = flags; index = group
//   ext::bo::bo               target = the device; address, size
//   bo::sub_buffer            target = the parent; address, size, offset (in the root)
//   bo::write, bo::read       address; size and offset of the range
//   bo::sync                  address; size and offset of the range; value = direction
//   bo::size, bo::address, bo::map   address; size = the buffer's size
//   run::run                  target = the kernel; text = its name
//   run::set_arg_at_index     index = argument; a buffer: target = it, address; raw: bytes, size
//   runlist::runlist          target = the context
//   runlist::add              target = the run
//   runlist::execute          value = number of runs (logged as execution begins)
//   run::start                target = the runlist
//   run::end                  target = the runlist; value = command state; text = the failure
//   runlist::execute_end      value = command state of the execution
//   runlist::wait             value = limit in ms; text = "no_timeout" or "timeout";
//                             target = the run that failed, if one did
//   ini::set                  text = "key=value"
//   <class>::release          an object went (class as in the names above; sub-buffers too
//                             release as "bo::release", with target = parent, address, size)
struct event {
    uint64_t sequence = 0;  // 0, 1, 2, ... for the life of the process
    std::string op;
    uint64_t object = 0;
    uint64_t target = 0;
    uint64_t address = 0;
    uint64_t size = 0;
    uint64_t offset = 0;
    int64_t value = 0;
    int64_t index = 0;
    std::string text;
    std::vector<uint8_t> bytes;
    std::thread::id thread;
};
// Turns the log on or off (off at process start; reset() leaves it as it is). Turning it off
// keeps the events recorded so far.
VEXA_API void set_event_log(bool on);
VEXA_API bool event_log_on();
VEXA_API std::vector<event> events();
VEXA_API std::vector<event> events(const std::string& op);
VEXA_API void clear_events();
// The log keeps the latest `count` events (default 100,000) so long runs stay bounded.
VEXA_API void set_event_capacity(std::size_t count);

// A kernel hook replaces the interpreter for every run of a kernel of that name. It returns
// the run's state; an exception from it ends the run in KDS_CMD_STATE_ERROR.
class VEXA_API kernel_call {
public:
    const vexa::run& run() const noexcept { return run_; }
    const std::string& kernel_name() const noexcept { return name_; }
    // Device bytes of the memory argument `arg` names, as the interpreter resolves it; throws
    // std::runtime_error when it does not resolve or the range lies outside.
    std::vector<uint8_t> read(uint32_t arg, std::size_t offset, std::size_t size) const;
    void write(uint32_t arg, std::size_t offset, const void* data, std::size_t size) const;
    kernel_call(vexa::run r, std::string name, detail::operand_memory& memory)
        : run_(std::move(r)), name_(std::move(name)), memory_(&memory) {}

private:
    vexa::run run_;
    std::string name_;
    detail::operand_memory* memory_;
};
using kernel_hook = std::function<kds_cmd_state(const kernel_call&)>;
// An empty hook removes the kernel's hook.
VEXA_API void set_kernel_hook(const std::string& kernel_name, kernel_hook hook);

// Injected failures; each applies once.
enum class report_at { execute, wait };
// The next execution of `r` ends in `state` without running it; execute or wait throws
// runlist::command_error with `message` as its text.
VEXA_API void inject_command_state(const run& r, kds_cmd_state state, report_at where,
                                   const std::string& message = "injected command failure");
// The call of operation `op` (a name of the log, for example "bo::sync") after `skip` further
// calls throws std::runtime_error with `message`, before it does anything.
VEXA_API void inject_exception(const std::string& op, const std::string& message, unsigned skip = 0);
// The next wait (on any runlist, or on `list`) returns timeout and leaves the execution pending.
VEXA_API void inject_wait_timeout();
VEXA_API void inject_wait_timeout(const runlist& list);

// Holds the next execution of `r` in progress: the run has started (its "run::start" is
// logged) and does nothing until release() or the latch's end.
class VEXA_API run_latch {
public:
    explicit run_latch(const run& r);
    ~run_latch();
    run_latch(const run_latch&) = delete;
    run_latch& operator=(const run_latch&) = delete;
    // True once the run is held; false when `limit` passes first.
    bool wait_until_held(std::chrono::milliseconds limit) const;
    void release();

private:
    std::shared_ptr<detail::latch_state> state_;
};

// Forgets injections, hooks, ini settings and the log, and restores the device memory limit
// and the log's capacity; live objects and latches stay.
VEXA_API void reset();

}  // namespace emu
}  // namespace vexa
