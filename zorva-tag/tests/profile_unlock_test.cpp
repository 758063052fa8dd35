#include <zorva/tag/profile_unlock.hpp>

#include <gtest/gtest.h>

namespace zorva::tag {
namespace {

// What an unlock does for each key held before it (one that opens the
// profile, one that does not, none) and each answer of the server (a key
// that opens, a key that does not, 404, no answer).
TEST(ProfileUnlockDecision, AKeyIsUsedOnlyWhenItOpensTheProfile) {
  using F = KeyFit;
  using A = KeyAnswer;
  using S = UnlockStep;
  struct Case {
    F held;
    A answer;
    F fetched;
    S want;
  };
  const Case cases[] = {
      {F::Opens, A::Key, F::Opens, S::UseFetched},
      {F::Opens, A::Key, F::DoesNotOpen, S::UseHeld},
      {F::Opens, A::Key, F::None, S::UseHeld},
      {F::Opens, A::Gone, F::None, S::UseHeld},
      {F::Opens, A::Down, F::None, S::UseHeld},
      {F::DoesNotOpen, A::Key, F::Opens, S::UseFetched},
      {F::DoesNotOpen, A::Key, F::DoesNotOpen, S::LockedKeyDoesNotOpen},
      {F::DoesNotOpen, A::Key, F::None, S::LockedFailed},
      {F::DoesNotOpen, A::Gone, F::None, S::LockedKeyGone},
      {F::DoesNotOpen, A::Down, F::None, S::LockedFailed},
      {F::None, A::Key, F::Opens, S::UseFetched},
      {F::None, A::Key, F::DoesNotOpen, S::LockedKeyDoesNotOpen},
      {F::None, A::Key, F::None, S::LockedFailed},
      {F::None, A::Gone, F::None, S::LockedKeyGone},
      {F::None, A::Down, F::None, S::LockedFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "held " << static_cast<int>(c.held) << ", answer "
                                      << static_cast<int>(c.answer) << ", fetched " << static_cast<int>(c.fetched));
    EXPECT_EQ(decide_unlock(c.held, c.answer, c.fetched), c.want);
  }
}

}  // namespace
}  // namespace zorva::tag
