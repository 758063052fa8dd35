// The window's press queue against runs of event batches and frames: every
// press is given once, where it was made, after a frame that showed the
// toolkit the pointer there, whatever came in its batch (its release, a
// move, another press) and whatever came between the frames. Then the same
// runs against the toolkit itself, with frames of 16 ms to 3 s: each press
// and release is one click on the item under the pointer where it was made.
#include "platform/press_queue.hpp"

#include "bare_toolkit.hpp"

#include <imgui.h>

#include <gtest/gtest.h>

#include <array>
#include <cfloat>
#include <sstream>
#include <string>
#include <vector>

namespace zorva::gui {
namespace {

// A run: words taken in order. "m:X,Y" the pointer moves there; "p" and "r"
// the primary button pressed and released where the pointer is, "p2"/"r2"
// the secondary one; "f" one frame, "fN" N frames; "?" the window system
// does not say where the pointer is (until "!"). Events between two frames
// come in one batch.
struct Steps {
  std::vector<std::string> words;
  explicit Steps(const std::string& text) {
    std::istringstream in(text);
    for (std::string w; in >> w;) words.push_back(w);
  }
};

struct Given {
  int frame = 0;
  int button = 0;
  bool press = false;
  PointerSpot at;
};

// Plays `run` against a queue, with `frame` called for each frame with its
// feed and the live pointer; returns every event the feeds gave, in order.
template <class OnFrame>
std::vector<Given> play(const Steps& run, OnFrame&& frame) {
  PressQueue q;
  std::vector<Given> given;
  PointerSpot pointer{-1, -1};
  bool live_known = true;
  std::array<bool, PressQueue::kButtons> down{};
  int n = 0;
  for (const std::string& w : run.words) {
    if (w.rfind("m:", 0) == 0) {
      std::istringstream xy(w.substr(2));
      char comma = 0;
      xy >> pointer.x >> comma >> pointer.y;
    } else if (w == "p" || w == "r" || w == "p2" || w == "r2") {
      q.take(w.size() == 2 ? 1 : 0, w[0] == 'p', pointer);
    } else if (w == "?" || w == "!") {
      live_known = w == "!";
    } else if (w[0] == 'f') {
      const int count = w.size() > 1 ? std::stoi(w.substr(1)) : 1;
      for (int i = 0; i < count; ++i, ++n) {
        const std::optional<PointerSpot> live = live_known ? std::optional(pointer) : std::nullopt;
        const PressQueue::Feed f = q.begin_frame(live);
        for (int b = 0; b < PressQueue::kButtons; ++b)
          if (f.down[b] != down[b]) given.push_back({n, b, f.down[b], f.at.value_or(PointerSpot{-9, -9})});
        down = f.down;
        frame(n, f, live);
      }
    } else {
      ADD_FAILURE() << "bad word " << w;
    }
  }
  EXPECT_FALSE(q.pending()) << "events left in the queue";
  return given;
}

std::string spot(PointerSpot s) {
  std::ostringstream o;
  o << s.x << "," << s.y;
  return o.str();
}

// What each run's feeds give: the presses and releases in order ("p@X,Y",
// "r@X,Y", "p2@…" for the secondary button), each in a frame of its own, a
// press only after a frame that showed its spot, and the pointer where the
// event was made in the frame that takes it.
TEST(PressQueue, EveryPressOnceWhereItWasMadeAfterAFrameThatShowedItThere) {
  struct Case {
    const char* what;
    const char* run;
    std::vector<std::string> given;
  };
  const Case cases[] = {
      {"a click after the pointer rested", "m:10,20 f3 p f r f3", {"p@10,20", "r@10,20"}},
      {"press and release in one batch after a rest", "m:10,20 f3 p r f4", {"p@10,20", "r@10,20"}},
      {"the move, the press and the release in one batch", "m:50,50 f2 m:10,20 p r f4", {"p@10,20", "r@10,20"}},
      {"the pointer moves on in the same batch", "m:10,20 p r m:90,90 f5", {"p@10,20", "r@10,20"}},
      {"two taps in one batch", "m:10,20 p r m:30,40 p r f8", {"p@10,20", "r@10,20", "p@30,40", "r@30,40"}},
      {"a double tap in one batch", "m:10,20 f2 p r p r f8", {"p@10,20", "r@10,20", "p@10,20", "r@10,20"}},
      {"the release comes while the press waits", "m:50,50 f m:10,20 p f r m:70,70 f5", {"p@10,20", "r@10,20"}},
      {"a second tap comes while the first press waits",
       "m:50,50 f m:10,20 p f r m:30,40 p r f8",
       {"p@10,20", "r@10,20", "p@30,40", "r@30,40"}},
      {"batches with no frame between them", "m:10,20 p m:11,21 r m:30,40 p r f8",
       {"p@10,20", "r@11,21", "p@30,40", "r@30,40"}},
      {"a drag: pressed here, released there", "m:10,20 f2 p m:60,20 f r f3", {"p@10,20", "r@60,20"}},
      {"two buttons", "m:10,20 f2 p p2 r r2 f6", {"p@10,20", "p2@10,20", "r@10,20", "r2@10,20"}},
      {"the window system does not say where the pointer is", "? m:10,20 f2 p r f4 !", {"p@10,20", "r@10,20"}},
      {"a release with no press before it changes nothing", "m:10,20 f r f2", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<PressQueue::Feed> feeds;
    std::vector<std::optional<PointerSpot>> lives;
    const auto given = play(Steps(c.run), [&](int, const PressQueue::Feed& f, std::optional<PointerSpot> live) {
      feeds.push_back(f);
      lives.push_back(live);
    });
    std::vector<std::string> said;
    for (const Given& g : given) said.push_back((g.press ? "p" : "r") + std::string(g.button ? "2" : "") + "@" + spot(g.at));
    EXPECT_EQ(said, c.given);
    for (std::size_t i = 0; i < given.size(); ++i) {
      const Given& g = given[i];
      if (i > 0) EXPECT_LT(given[i - 1].frame, g.frame) << "two events in one frame";
      if (!g.press || g.frame == 0) continue;
      // The frame before showed the toolkit the press's spot, with the
      // buttons as they were.
      const PressQueue::Feed& before = feeds[static_cast<std::size_t>(g.frame - 1)];
      const PointerSpot shown = before.at ? *before.at : lives[static_cast<std::size_t>(g.frame - 1)].value_or(PointerSpot{-9, -9});
      EXPECT_EQ(spot(shown), spot(g.at)) << "frame " << g.frame;
    }
  }
}

// The runs above against the toolkit: a window of navigation rows in a
// child region (as the window's navigation), a list of rows each with a
// button drawn over it (as the storage rows), and a plain button. Each
// press and release is one click on what is under the pointer where it was
// made, however long the frames take.
class ToolkitClicks : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::create_bare_toolkit(ImVec2(900, 600));
  }
  void TearDown() override { ImGui::DestroyContext(); }
  char field_[64] = {};

  // One frame of the layout; the clicked items' names go to `clicks`.
  void draw(std::vector<std::string>& clicks) {
    constexpr ImGuiWindowFlags kPanel = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                        ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(200, 600));
    ImGui::Begin("##nav", nullptr, kPanel);
    ImGui::BeginChild("##nav-pages", ImVec2(0, 400), false);
    for (int i = 0; i < 4; ++i) {
      ImGui::SetCursorScreenPos(ImVec2(10, 20 + 40.0f * i));
      const std::string id = "nav" + std::to_string(i);
      if (ImGui::InvisibleButton(id.c_str(), ImVec2(180, 34))) clicks.push_back(id);
    }
    ImGui::EndChild();
    ImGui::End();
    ImGui::SetNextWindowPos(ImVec2(200, 0));
    ImGui::SetNextWindowSize(ImVec2(700, 600));
    ImGui::Begin("##page", nullptr, kPanel);
    for (int i = 0; i < 3; ++i) {
      ImGui::PushID(i);
      ImGui::SetCursorScreenPos(ImVec2(220, 40 + 50.0f * i));
      if (ImGui::Selectable("##row", false, ImGuiSelectableFlags_AllowItemOverlap, ImVec2(500, 42)))
        clicks.push_back("row" + std::to_string(i));
      ImGui::SetCursorScreenPos(ImVec2(660, 48 + 50.0f * i));
      if (ImGui::Button("x", ImVec2(40, 26))) clicks.push_back("x" + std::to_string(i));
      ImGui::PopID();
    }
    ImGui::SetCursorScreenPos(ImVec2(220, 400));
    if (ImGui::Button("Go", ImVec2(120, 32))) clicks.push_back("go");
    ImGui::SetCursorScreenPos(ImVec2(220, 500));
    ImGui::SetNextItemWidth(300);
    ImGui::InputText("##field", field_, sizeof field_);
    if (ImGui::IsItemActive()) clicks.push_back("typing");
    ImGui::End();
  }

  std::vector<std::string> clicks_of(const std::string& run, float frame_seconds) {
    std::vector<std::string> clicks;
    play(Steps(run), [&](int, const PressQueue::Feed& f, std::optional<PointerSpot> live) {
      ImGuiIO& io = ImGui::GetIO();
      io.DeltaTime = frame_seconds;
      const std::optional<PointerSpot> at = f.at ? f.at : live;
      io.MousePos = at ? ImVec2(at->x, at->y) : ImVec2(-FLT_MAX, -FLT_MAX);
      for (int b = 0; b < PressQueue::kButtons; ++b) io.MouseDown[b] = f.down[b];
      ImGui::NewFrame();
      draw(clicks);
      ImGui::Render();
    });
    return clicks;
  }
};

TEST_F(ToolkitClicks, EachPressAndReleaseIsOneClickOnWhatIsUnderThePointerWhereItWasMade) {
  // Spots: the navigation rows at y 37, 77, 117, 157; the list rows at y
  // 61, 111, 161, their buttons at x 680; the plain button at (280, 416).
  struct Case {
    const char* what;
    const char* run;
    std::vector<std::string> clicks;
  };
  const Case cases[] = {
      {"a tap on a navigation row after a rest", "m:100,37 f3 p r f4", {"nav0"}},
      {"a tap that comes with its move", "m:100,37 f3 m:100,117 p r f4", {"nav2"}},
      {"from one row onto the next in one batch", "m:400,61 f3 m:400,111 p r f4", {"row1"}},
      {"from a row's button onto another row", "m:680,61 f3 m:400,161 p r f4", {"row2"}},
      {"a row's own button", "m:400,61 f3 m:680,111 p r f4", {"x1"}},
      {"from a navigation row onto the button, moving on at once", "m:100,37 f3 m:280,416 p r m:100,157 f5", {"go"}},
      {"three taps in one batch", "m:100,37 f2 m:100,77 p r m:400,111 p r m:280,416 p r f12", {"nav1", "row1", "go"}},
      {"a double tap", "m:280,416 f2 p r p r f8", {"go", "go"}},
      {"a tap while the pointer is unknown", "? m:400,161 f3 p r f4 !", {"row2"}},
      {"the second tap comes while the first press waits", "m:100,37 f m:100,157 p f r m:400,61 p r f8",
       {"nav3", "row0"}},
      {"a tap on a row while a field drawn after it has the keyboard", "m:300,510 f2 p r f3 m:100,77 f2 p r f4",
       {"typing", "typing", "typing", "typing", "typing", "nav1"}},
      {"a press dragged off its item", "m:280,416 f2 p m:600,500 f r f3", {}},
      {"the secondary button clicks nothing", "m:280,416 f2 p2 r2 f4", {}},
  };
  for (const float seconds : {1.0f / 60, 0.5f, 3.0f}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", frames of " + std::to_string(seconds) + " s");
      TearDown();  // a toolkit of its own for each run
      SetUp();
      EXPECT_EQ(clicks_of(c.run, seconds), c.clicks);
    }
  }
}

}  // namespace
}  // namespace zorva::gui
