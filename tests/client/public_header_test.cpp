// The public header first: it stands alone, and a host may include the C library's <math.h>
// (which declares roundevenf) beside it.
#include <gtest/gtest.h>
#include <math.h>

#include <type_traits>

#include "ostrelrt/ostrelrt.h"

namespace {

using ostrelrt::client::BufferArg;
using ostrelrt::client::ImplBase;
using ostrelrt::client::TensorArg;

static_assert(std::is_abstract_v<ImplBase>);
static_assert(std::has_virtual_destructor_v<ImplBase>);

TEST(PublicHeader, RecordLayoutsAreTheHostInterfaces) {
    EXPECT_EQ(sizeof(Options), 160u);
    EXPECT_EQ(sizeof(TensorArg), 120u);
    EXPECT_EQ(sizeof(BufferArg), 88u);
    // TensorArg begins with BufferArg's fields at the same places.
    const TensorArg t;
    const BufferArg b;
    const auto at = [](const auto& record, const auto& field) {
        return reinterpret_cast<const char*>(&field) - reinterpret_cast<const char*>(&record);
    };
    EXPECT_EQ(at(t, t.data), at(b, b.data));
    EXPECT_EQ(at(t, t.name), at(b, b.name));
    EXPECT_EQ(at(t, t.index), at(b, b.index));
    EXPECT_EQ(at(t, t.reserved1), at(b, b.reserved1));
    EXPECT_EQ(at(t, t.dtype), at(b, b.dtype));
    EXPECT_EQ(at(t, t.shape), 88);
}

}  // namespace
