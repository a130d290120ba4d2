#pragma once

// The device runtime: opens the accelerator, registers device configuration containers, makes
// hardware contexts, kernels, buffers and runs, and executes runlists.
//
// This build runs the accelerator in host memory (vexa/emu.h, for tests only, inspects and
// steers it). Production code cannot tell it from a runtime on real hardware.
//
// Handles. Every class but `uuid` is a reference-counted handle: a copy shares the object, the
// object goes when its last handle goes, and a default-constructed handle is empty (false in a
// boolean test). `==` compares the objects, not their contents. Any operation on an empty
// handle throws std::runtime_error. Every failure of this library is a std::runtime_error (or
// runlist::command_error, which derives from it) whose text starts with the operation's name,
// e.g. "vexa::bo::write: ..." (a failure injected by a test carries the test's text).
//
// Buffers. A root buffer (bo(hw_context, ...), ext::bo(device, ...)) has a host copy and a
// device copy, both zero-filled at creation. write, read and map touch the host copy only;
// sync copies a range from one to the other; the accelerator reads and writes the device copy
// only. A missing sync therefore shows as stale data. Sizes are exact (0 is allowed); every
// (size, offset) range is checked against the buffer and a range outside it throws. A
// sub-buffer bo(parent, size, offset) aliases its parent's bytes at parent offset + offset,
// must lie inside the parent, keeps it alive, and its address is parent address + offset.
// Root buffers get device addresses that are unique in the process, 4096-aligned and never
// reused. The accelerator sees a buffer at its device address + 0x80000000. The total size
// of live root buffers is bounded by the device memory (2 GiB unless a test sets another
// limit); an allocation beyond it throws.
//
// Threads. Different objects may be used from different threads at once (buffers, runs,
// runlists); the accelerator serialises its accesses to one buffer. One object is not meant
// for concurrent use, except that a runlist may be waited on while another thread executes it.
// A pointer from map() is not guarded.
//
// Order on the device. Like a device, one hw_context runs the work submitted to it one command
// at a time, in submission order: runlist::execute queues the list on its context, and the
// context runs each queued list, from its first run to its last, only after the lists queued
// before it have ended. (The queue is worked through by the submitting threads themselves, no
// thread of the library's own: a submitter that finds the context idle runs the queue up to its
// own list, earlier lists of other threads included, so a list may run on another submitter's
// thread; execute returns once its own list has run, whatever is queued behind it.)
// Two runlists of one context thus never run at the same time, and a run that does not end
// (held by a test) holds the context's later submissions behind it; runlists of different
// contexts run side by side. Buffer calls (write, read, sync, map) are not queued: host-side
// work overlaps the device's.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#define VEXA_API __attribute__((visibility("default")))

// Direction of bo::sync.
enum vexBOSyncDirection : int {
    VEX_BO_SYNC_BO_TO_DEVICE = 0,    // host copy to device copy (after a write)
    VEX_BO_SYNC_BO_FROM_DEVICE = 1,  // device copy to host copy (before a read)
};

// State of one command (a run) on the accelerator. A run that fails ends in ERROR (bad
// program or operand) or in whatever state a test injects.
enum kds_cmd_state : int {
    KDS_CMD_STATE_NEW = 1,
    KDS_CMD_STATE_QUEUED = 2,
    KDS_CMD_STATE_RUNNING = 3,
    KDS_CMD_STATE_COMPLETED = 4,
    KDS_CMD_STATE_ERROR = 5,
    KDS_CMD_STATE_ABORT = 6,
    KDS_CMD_STATE_SUBMITTED = 7,
    KDS_CMD_STATE_TIMEOUT = 8,
    KDS_CMD_STATE_NORESPONSE = 9,
};

namespace vexa {

namespace detail {
struct device_impl;
struct vexbin_impl;
struct hw_context_impl;
struct kernel_impl;
struct elf_impl;
struct module_impl;
struct bo_impl;
struct run_impl;
struct runlist_impl;
struct access;  // the library's own way into a handle
}  // namespace detail

// Flag of bo(hw_context, ...) for a buffer that holds an instruction stream.
constexpr uint32_t bo_flag_instruction = 0x1000000;

// Identity of a device configuration container: 16 bytes, compared bytewise.
class VEXA_API uuid {
public:
    uuid() = default;  // all zero
    explicit uuid(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}
    const std::array<uint8_t, 16>& bytes() const noexcept { return bytes_; }
    std::string to_string() const;  // 32 lower-case hexadecimal digits

    friend bool operator==(const uuid& a, const uuid& b) noexcept { return a.bytes_ == b.bytes_; }
    friend bool operator!=(const uuid& a, const uuid& b) noexcept { return a.bytes_ != b.bytes_; }
    friend bool operator<(const uuid& a, const uuid& b) noexcept { return a.bytes_ < b.bytes_; }

private:
    std::array<uint8_t, 16> bytes_{};
};

// A device configuration container read from a file.
class VEXA_API vexbin {
public:
    vexbin() = default;
    // Reads the whole file; a missing, unreadable or empty file throws.
    explicit vexbin(const std::string& path);
    // A 128-bit digest of the file's bytes: equal for equal contents.
    uuid get_uuid() const;

    explicit operator bool() const noexcept { return impl_ != nullptr; }
    bool operator==(const vexbin& o) const noexcept { return impl_ == o.impl_; }
    bool operator!=(const vexbin& o) const noexcept { return impl_ != o.impl_; }

private:
    friend struct detail::access;
    std::shared_ptr<detail::vexbin_impl> impl_;
};

// The accelerator. Every construction opens it anew (one more device object); all device
// objects of the process share its memory.
class VEXA_API device {
public:
    device() = default;
    // Only index 0 exists; any other throws.
    explicit device(unsigned index);
    // Records the container on this device object (again is harmless) and returns its uuid.
    uuid register_vexbin(const vexbin& container);

    explicit operator bool() const noexcept { return impl_ != nullptr; }
    bool operator==(const device& o) const noexcept { return impl_ == o.impl_; }
    bool operator!=(const device& o) const noexcept { return impl_ != o.impl_; }

private:
    friend struct detail::access;
    std::shared_ptr<detail::device_impl> impl_;
};

// A hardware context on a registered container, with its quality-of-service values (any keys;
// kept as given).
class VEXA_API hw_context {
public:
    hw_context() = default;
    // Throws unless `id` was registered on `dev` (register_vexbin of that same device object).
    hw_context(const device& dev, const uuid& id, const std::map<std::string, uint32_t>& qos);
    // The address of the context object, for diagnostics; null when empty.
    void* get_handle() const noexcept;

    explicit operator bool() const noexcept { return impl_ != nullptr; }
    bool operator==(const hw_context& o) const noexcept { return impl_ == o.impl_; }
    bool operator!=(const hw_context& o) const noexcept { return impl_ != o.impl_; }

private:
    friend struct detail::access;
    std::shared_ptr<detail::hw_context_impl> impl_;
};

// The ELF form of instruction streams: a file whose first bytes are the ELF magic 7F 'E' 'L' 'F'.
class VEXA_API elf {
public:
    elf() = default;
    // Reads the whole file; a missing file or one without the magic throws.
    explicit elf(const std::string& path);

    explicit operator bool() const noexcept { return impl_ != nullptr; }
    bool operator==(const elf& o) const noexcept { return impl_ == o.impl_; }
    bool operator!=(const elf& o) const noexcept { return impl_ != o.impl_; }

private:
    friend struct detail::access;
    std::shared_ptr<detail::elf_impl> impl_;
};

// The code of one ELF file, ready to make kernels from; keeps the ELF alive.
class VEXA_API module {
public:
    module() = default;
    explicit module(const elf& file);

    explicit operator bool() const noexcept { return impl_ != nullptr; }
    bool operator==(const module& o) const noexcept { return impl_ == o.impl_; }
    bool operator!=(const module& o) const noexcept { return impl_ != o.impl_; }

private:
    friend struct detail::access;
    std::shared_ptr<detail::module_impl> impl_;
};

// A kernel of a hardware context, opened by name (any non-empty name). Its runs take their
// program from the instruction buffer bound to them (a buffer made with bo_flag_instruction),
// beside the operation code 2 in argument 0 and the stream's length in 32-bit words in
// argument 2 (8-byte values); a run without them ends in KDS_CMD_STATE_ERROR.
class VEXA_API kernel {
public:
    kernel() = default;
    kernel(const hw_context& context, const std::string& name);
    // The memory group of kernel argument `argument` (0 to 63): 16 + argument.
    int group_id(int argument) const;

    explicit operator bool() const noexcept { return impl_ != nullptr; }
    bool operator==(const kernel& o) const noexcept { return impl_ == o.impl_; }
    bool operator!=(const kernel& o) const noexcept { return impl_ != o.impl_; }

protected:
    friend struct detail::access;
    std::shared_ptr<detail::kernel_impl> impl_;
};

// A device buffer (see Buffers above).
class VEXA_API bo {
public:
    bo() = default;
    // A root buffer on the context's device; `flags` and `group` are recorded.
    bo(const hw_context& context, std::size_t size, uint32_t flags, int group);
    // A sub-buffer of `parent` (which may itself be a sub-buffer); must lie inside it.
    bo(const bo& parent, std::size_t size, std::size_t offset);

    // Host copy in and out; `src`/`dst` may be null only when `size` is 0.
    void write(const void* src, std::size_t size, std::size_t offset) const;
    void read(void* dst, std::size_t size, std::size_t offset) const;
    // Copies [offset, offset + size) of this buffer between the host and the device copy.
    void sync(vexBOSyncDirection direction, std::size_t size, std::size_t offset) const;
    std::size_t size() const;
    uint64_t address() const;  // device address (root address + offset in the root)
    // The host copy at this buffer's first byte; valid while the buffer lives; may be null
    // for a root buffer of size 0.
    void* map() const;
    template <typename T>
    T map() const {
        return static_cast<T>(map());
    }

    explicit operator bool() const noexcept { return impl_ != nullptr; }
    bool operator==(const bo& o) const noexcept { return impl_ == o.impl_; }
    bool operator!=(const bo& o) const noexcept { return impl_ != o.impl_; }

protected:
    friend struct detail::access;
    std::shared_ptr<detail::bo_impl> impl_;
};

namespace ext {

// A root buffer on a device, without a context (flags 0, group 0).
class VEXA_API bo : public vexa::bo {
public:
    bo() = default;
    bo(const device& dev, std::size_t size);
};

// A kernel made from an ELF module; its runs take their program from the ELF file.
class VEXA_API kernel : public vexa::kernel {
public:
    kernel() = default;
    kernel(const hw_context& context, const module& code, const std::string& name);
};

}  // namespace ext

// One invocation of a kernel with its arguments.
class VEXA_API run {
public:
    run() = default;
    explicit run(const kernel& k);  // either kernel kind

    // Argument `index` (0 to 63) becomes the buffer, or a copy of `size` raw bytes (1 to 64);
    // a later call for the index replaces the value. A buffer argument does not keep the buffer
    // alive; an empty buffer handle is recorded as such. Either is an error only if the
    // program uses that argument.
    void set_arg_at_index(int index, const bo& buffer);
    void set_arg_at_index(int index, const void* value, std::size_t size);

    explicit operator bool() const noexcept { return impl_ != nullptr; }
    bool operator==(const run& o) const noexcept { return impl_ == o.impl_; }
    bool operator!=(const run& o) const noexcept { return impl_ != o.impl_; }

private:
    friend struct detail::access;
    std::shared_ptr<detail::run_impl> impl_;
};

// An ordered list of runs of one hardware context, executed as one submission.
class VEXA_API runlist {
public:
    // A run that did not complete: its state and the run (the same object the list holds).
    class VEXA_API command_error : public std::runtime_error {
    public:
        command_error(const run& failed, kds_cmd_state state, const std::string& message);
        kds_cmd_state get_command_state() const noexcept { return state_; }
        run get_run() const { return run_; }

    private:
        run run_;
        kds_cmd_state state_;
    };

    runlist() = default;
    explicit runlist(const hw_context& context);

    // Appends `r` (a run of a kernel of this context; the same run may be added again). Not
    // allowed between execute and the wait that ends it.
    void add(const run& r);
    // Executes the runs in the order added, once the context's earlier submissions have ended
    // (see Order on the device), and returns when they have ended; the first run that does not
    // complete stops the list. The outcome is kept for
    // wait. A second execute before that wait throws. Throws command_error only for a failure
    // that a test injects to be reported here; the list is then not pending.
    void execute();
    // Ends the execution: returns no_timeout, or throws command_error for the run that failed.
    // A limit of 0 waits without limit; when the limit passes first (or a test injects a
    // time-out) it returns timeout and the execution stays pending. Throws when nothing was
    // executed.
    std::cv_status wait(std::chrono::milliseconds timeout);

    explicit operator bool() const noexcept { return impl_ != nullptr; }
    bool operator==(const runlist& o) const noexcept { return impl_ == o.impl_; }
    bool operator!=(const runlist& o) const noexcept { return impl_ != o.impl_; }

private:
    friend struct detail::access;
    std::shared_ptr<detail::runlist_impl> impl_;
};

namespace ini {
// Records a runtime setting (any non-empty key; the last value wins).
VEXA_API void set(const std::string& key, const std::string& value);
}  // namespace ini

}  // namespace vexa
