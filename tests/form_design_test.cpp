// What the two windows share: the mode read from the four choices.
#include "window/form_design.h"

#include <gtest/gtest.h>

namespace vendrel::testing {
namespace {

TEST(FormDesignTest, TimeModeComesFromTheFirstCheckedChoice) {
  const struct {
    std::array<bool, 4> checked;
    int current;
    int expected;
  } cases[] = {
      {{true, false, false, false}, 2, 0}, {{false, true, false, false}, 0, 1},
      {{false, false, true, false}, 0, 2}, {{false, false, false, true}, 0, 3},
      {{false, true, true, false}, 0, 1},  {{false, false, false, false}, 3, 3},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(design::TimeModeFromChoices(test.checked, test.current), test.expected);
  }
}

}  // namespace
}  // namespace vendrel::testing
