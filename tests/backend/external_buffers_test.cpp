/*
 * Tests parse_external_buffers, which reads a JSON stream and returns its "external_buffers"
 * object as a copy in the caller's allocator. A document without such an object gives a null
 * value, whereas malformed text, an empty object or too deep nesting throws.
 */
#include "backend/external_buffers.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using ostrelrt::json::Document;
using ostrelrt::json::Value;

// The returned value's memory belongs to the allocator, so the caller's Document must stay alive
// as long as the value is used.
Value parse(const std::string& content, Document::AllocatorType& allocator) {
    std::istringstream in(content);
    return ostrelrt::parse_external_buffers(in, allocator);
}

TEST(ExternalBuffers, ObjectIsCopiedIntoTheGivenAllocator) {
    Document owner;
    Value buffers = parse(R"({"external_buffers": {
        "b0": {"vexa_id": 1, "name": "graph_ifm_ddr_0", "size_in_bytes": 64},
        "b1": {"vexa_id": 2, "name": "graph_ofm_ddr_0", "size_in_bytes": 32}}, "other": 1})",
                          owner.GetAllocator());
    ASSERT_TRUE(buffers.IsObject());
    // Two members, not three: "other" lies beside the object and is not part of the result.
    ASSERT_EQ(buffers.MemberCount(), 2u);
    // Member order is the file's; the values outlive the parsed document.
    auto it = buffers.MemberBegin();
    EXPECT_STREQ(it->name.GetString(), "b0");
    EXPECT_STREQ(it->value["name"].GetString(), "graph_ifm_ddr_0");
    ++it;
    EXPECT_EQ(it->value["vexa_id"].GetUint(), 2u);
}

TEST(ExternalBuffers, WithoutAnExternalBuffersObjectTheSubgraphHasNoEntries) {
    // A member of the wrong type, or a root that is no object, counts as having no description and
    // is not an error.
    for (const char* content : {R"({})", R"({"external_buffers": []})", R"({"external_buffers": "x"})",
                                R"({"external_buffers": null})", R"([{"external_buffers": {"a": {}}}])", R"(7)"}) {
        SCOPED_TRACE(content);
        Document owner;
        EXPECT_TRUE(parse(content, owner.GetAllocator()).IsNull());
    }
}

TEST(ExternalBuffers, ParseErrorsAndEmptyObjectsThrow) {
    struct Case {
        const char* content;
        const char* message;
    };
    // The digits after ".json" are the parser's error code, so they vary with the kind of syntax
    // error.
    for (const Case c :
         {Case{"", "Error reading external_buffer_id.json1"}, Case{"{} {}", "Error reading external_buffer_id.json2"},
          Case{"{\"a\" 1}", "Error reading external_buffer_id.json5"},
          Case{"{\"external_buffers\": {}}", "[Error] Number of external buffers found = 0!!!"}}) {
        SCOPED_TRACE(c.content);
        Document owner;
        try {
            parse(c.content, owner.GetAllocator());
            FAIL();
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// Nesting is bounded while parsing, so that no file exhausts the stack, in the parser or in the
// deep copy of the object.
TEST(ExternalBuffers, NestingBeyondTheLimitIsAParseError) {
    const auto nested = [](int depth) {  // `depth` levels, the root object and "external_buffers" included
        // Two levels are taken by the objects; depth 4 therefore gives two arrays,
        // {"external_buffers": {"a": [[]]}}. Below depth 3 the member would have no value.
        const std::size_t arrays = std::size_t(depth - 2);
        return R"({"external_buffers": {"a": )" + std::string(arrays, '[') + std::string(arrays, ']') + "}}";
    };
    Document owner;
    EXPECT_TRUE(parse(nested(ostrelrt::json::kMaxNesting), owner.GetAllocator()).IsObject());
    // One level past the limit pins the exact bound; a million levels would expose recursion that
    // runs before the check.
    for (int depth : {ostrelrt::json::kMaxNesting + 1, 1000000}) {
        SCOPED_TRACE(depth);
        try {
            parse(nested(depth), owner.GetAllocator());
            FAIL();
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Error reading external_buffer_id.json16");
        }
    }
}

}  // namespace
