/*
 * Pins down the exact error text that the prefixed early-return macros and guarded() hand back.
 * Small helpers succeed or fail on a flag, so a test can drive both paths through a macro and
 * compare the value or the joined message.
 */
#include "base/result.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>

#include "base/failure.h"

namespace velmora {
namespace {

Result<int> number(bool ok) {
    if (!ok) return fail("no number");
    return 7;
}

Status checked(bool ok) {
    if (!ok) return fail("not checked");
    return {};
}

Status try_prefixed(bool ok) {
    VELMORA_TRY_PREFIXED(checked(ok), "Speichern fehlgeschlagen: ");
    return {};
}

// On success number yields 7 and the caller gets 8, which proves that n is usable after the macro;
// on failure the return below is not reached.
Result<int> assign_prefixed(bool ok, const std::string& prefix) {
    VELMORA_ASSIGN_OR_RETURN_PREFIXED(const int n, number(ok), prefix);
    return n + 1;
}

TEST(Result, PrefixedFormsPutThePrefixBeforeTheTextAndPassValuesOn) {
    EXPECT_TRUE(try_prefixed(true));
    EXPECT_EQ(try_prefixed(false).error(), "Speichern fehlgeschlagen: not checked");
    EXPECT_EQ(assign_prefixed(true, "Bild laden fehlgeschlagen: ").value(), 8);
    EXPECT_EQ(assign_prefixed(false, "Bild laden fehlgeschlagen: ").error(), "Bild laden fehlgeschlagen: no number");
}

TEST(Failure, GuardedTurnsEachKindOfExceptionIntoItsText) {
    EXPECT_EQ(guarded([]() -> Result<int> { return 3; }).value(), 3);
    EXPECT_EQ(guarded([]() -> Status { throw std::bad_alloc(); }).error(), kMemoryLimitText);
    EXPECT_EQ(guarded([]() -> Status { throw std::runtime_error("broken"); }).error(), "broken");
    // An int has no what() to read, hence the fixed text.
    EXPECT_EQ(guarded([]() -> Status { throw 5; }).error(), "unknown error");
    EXPECT_EQ(guarded([] { return checked(false); }).error(), "not checked");
}

}  // namespace
}  // namespace velmora
