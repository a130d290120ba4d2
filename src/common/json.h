#pragma once

// The one way into RapidJSON for the whole library: include this header, never rapidjson/
// directly. A failed RapidJSON assertion (a value used as a type it does not hold) throws
// instead of aborting, and the helpers below look at a member only after checking its type,
// so metadata of the wrong shape reads like metadata that lacks the member.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#ifndef RAPIDJSON_HAS_STDSTRING
#define RAPIDJSON_HAS_STDSTRING 1
#endif
#define RAPIDJSON_ASSERT(x)                                                        \
    do {                                                                           \
        if (!(x)) throw ::std::logic_error("JSON value used as the wrong type: " #x); \
    } while (false)

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/istreamwrapper.h>

namespace ostrelrt::json {

using Value = rapidjson::Value;
using Document = rapidjson::Document;

// The member `key` of `object`, or null when `object` is not an object or lacks it.
inline const Value* member(const Value& object, const char* key) {
    if (!object.IsObject()) return nullptr;
    auto it = object.FindMember(key);
    return it == object.MemberEnd() ? nullptr : &it->value;
}

inline const Value* objectMember(const Value& object, const char* key) {
    const Value* v = member(object, key);
    return v && v->IsObject() ? v : nullptr;
}

inline const Value* arrayMember(const Value& object, const char* key) {
    const Value* v = member(object, key);
    return v && v->IsArray() ? v : nullptr;
}

inline std::optional<std::string> stringMember(const Value& object, const char* key) {
    const Value* v = member(object, key);
    if (!v || !v->IsString()) return std::nullopt;
    return std::string(v->GetString(), v->GetStringLength());
}

inline std::optional<bool> boolMember(const Value& object, const char* key) {
    const Value* v = member(object, key);
    if (!v || !v->IsBool()) return std::nullopt;
    return v->GetBool();
}

inline std::optional<int64_t> int64Member(const Value& object, const char* key) {
    const Value* v = member(object, key);
    if (!v || !v->IsInt64()) return std::nullopt;
    return v->GetInt64();
}

inline std::optional<uint64_t> uint64Member(const Value& object, const char* key) {
    const Value* v = member(object, key);
    if (!v || !v->IsUint64()) return std::nullopt;
    return v->GetUint64();
}

inline std::optional<double> numberMember(const Value& object, const char* key) {
    const Value* v = member(object, key);
    if (!v || !v->IsNumber()) return std::nullopt;
    return v->GetDouble();
}

inline std::string asString(const Value& v) { return std::string(v.GetString(), v.GetStringLength()); }

}  // namespace ostrelrt::json
