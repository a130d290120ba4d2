#pragma once

// A value worked out once from the partition's metadata, or the exception that working it out
// raised. A call reads the value with get(), which raises the kept exception instead, so a
// faulty descriptor fails each call at the point where the call would have met it.

#include <exception>
#include <optional>
#include <utility>

namespace ostrelrt {

template <class T>
class Planned {
public:
    template <class Make>
    static Planned of(Make&& make) {
        Planned planned;
        try {
            planned.value_.emplace(std::forward<Make>(make)());
        } catch (...) {
            planned.error_ = std::current_exception();
        }
        return planned;
    }

    bool ok() const { return !error_; }
    const T& get() const {
        if (error_) std::rethrow_exception(error_);
        return *value_;
    }

private:
    std::optional<T> value_;
    std::exception_ptr error_;
};

}  // namespace ostrelrt
