/*
 * Stores key and value settings in a process-wide map and hands out copies of it, so callers can
 * walk the result without a lock.
 */
#include "ini.h"

#include <mutex>

#include "event_log.h"
#include "failure.h"
#include "injection.h"

namespace vexa {
namespace detail {
namespace {

struct settings {
    std::mutex mutex;
    std::map<std::string, std::string> values;
};

settings& theSettings() {
    static settings* all = new settings;
    return *all;
}

}  // namespace

std::map<std::string, std::string> ini_settings() {
    settings& all = theSettings();
    std::lock_guard<std::mutex> lock(all.mutex);
    return all.values;
}

void clear_ini_settings() {
    settings& all = theSettings();
    std::lock_guard<std::mutex> lock(all.mutex);
    all.values.clear();
}

}  // namespace detail

namespace ini {

void set(const std::string& key, const std::string& value) {
    const char* op = "ini::set";
    detail::check_injected(op);
    if (key.empty()) detail::fail(op, "empty key");
    {
        detail::settings& all = detail::theSettings();
        std::lock_guard<std::mutex> lock(all.mutex);
        // Setting a key again replaces its value; an empty value is stored like any other.
        all.values[key] = value;
    }
    // Logged after the settings lock is released, so the two mutexes are not nested. Object 0
    // stands for no object, since ids start at 1.
    emu::event e = detail::make_event(op, 0);
    e.text = key + "=" + value;
    detail::log_event(std::move(e));
}

}  // namespace ini
}  // namespace vexa
