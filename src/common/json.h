#pragma once

// The one way into RapidJSON for the whole library: include this header, never rapidjson/
// directly. A failed RapidJSON assertion (a value used as a type it does not hold) throws
// instead of aborting, and the helpers below look at a member only after checking its type,
// so metadata of the wrong shape reads like metadata that lacks the member.

#include <cstdint>
#include <istream>
#include <optional>
#include <stdexcept>
#include <string>

#ifndef RAPIDJSON_HAS_STDSTRING
#define RAPIDJSON_HAS_STDSTRING 1
#endif
#define RAPIDJSON_ASSERT(x)                                                           \
    do {                                                                              \
        if (!(x)) throw ::std::logic_error("JSON value used as the wrong type: " #x); \
    } while (false)

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/istreamwrapper.h>

namespace ostrelrt::json {

using Value = rapidjson::Value;
using Document = rapidjson::Document;

// Deeper nesting than any metadata file has. Refusing more at parse time bounds the recursion
// of everything that walks a value whole (deep copies, comparisons).
inline constexpr int kMaxNesting = 128;

namespace detail {
// Builds a document from the reader's events, refusing nesting past kMaxNesting.
class NestingLimitedHandler {
public:
    explicit NestingLimitedHandler(Document& document) : document_(document) {}

    bool Null() { return document_.Null(); }
    bool Bool(bool b) { return document_.Bool(b); }
    bool Int(int i) { return document_.Int(i); }
    bool Uint(unsigned u) { return document_.Uint(u); }
    bool Int64(int64_t i) { return document_.Int64(i); }
    bool Uint64(uint64_t u) { return document_.Uint64(u); }
    bool Double(double d) { return document_.Double(d); }
    bool RawNumber(const char* s, rapidjson::SizeType n, bool copy) { return document_.RawNumber(s, n, copy); }
    bool String(const char* s, rapidjson::SizeType n, bool copy) { return document_.String(s, n, copy); }
    bool Key(const char* s, rapidjson::SizeType n, bool copy) { return document_.Key(s, n, copy); }
    bool StartObject() { return ++depth_ <= kMaxNesting && document_.StartObject(); }
    bool EndObject(rapidjson::SizeType n) {
        --depth_;
        return document_.EndObject(n);
    }
    bool StartArray() { return ++depth_ <= kMaxNesting && document_.StartArray(); }
    bool EndArray(rapidjson::SizeType n) {
        --depth_;
        return document_.EndArray(n);
    }

private:
    Document& document_;
    int depth_ = 0;
};
}  // namespace detail

// Iterative, and numbers rounded correctly: the default reading of a decimal can land on the
// neighbouring double (a "scale_factor" written as 0.41500000000000004 read as 0.415).
inline constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseFullPrecisionFlag;

// Parses the whole stream into `document`. The parser does not recurse, so no input exhausts
// the stack; nesting deeper than kMaxNesting fails as kParseErrorTermination. On failure
// `document` keeps its previous value and the result holds the error code and offset.
inline rapidjson::ParseResult parseStream(Document& document, std::istream& stream) {
    rapidjson::IStreamWrapper wrapper(stream);
    rapidjson::ParseResult result;
    auto generator = [&](Document& target) {
        detail::NestingLimitedHandler handler(target);
        rapidjson::Reader reader;
        result = reader.Parse<kParseFlags>(wrapper, handler);
        return !result.IsError();
    };
    document.Populate(generator);
    return result;
}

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
