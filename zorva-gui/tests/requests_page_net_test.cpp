// The Request files page against zorva_signal with its cloud storage
// (PostgreSQL and a local folder), signed in through the test identity
// provider: a portal created, edited, disabled, duplicated and deleted
// through the page's own buttons; then a package delivered through the
// public portal routes, found by the frame update's background poll,
// announced once and listed on the packages tab.
#include "account/account.hpp"
#include "signal_server.hpp"
#include "headless_frames.hpp"
#include "main/app_services.hpp"
#include "platform/runtime.hpp"
#include "request_tab/request_model.hpp"

#include <zorva/core/http_client.hpp>
#include <zorva/core/json.hpp>
#include <zorva/core/keychain.hpp>
#include <zorva/core/process_state.hpp>
#include <zorva/test/services.hpp>
#include <zorva/test/support.hpp>

#include <imgui_internal.h>

#include <regex>
#include <thread>

namespace zorva::gui {
namespace {

namespace fs = std::filesystem;
using zorva::test::OidcProvider;

OidcProvider::Options provider_options() {
  OidcProvider::Options o;
  o.native = OidcProvider::Native{};
  o.users = {{"u-rita", "Rita", "rita@example.test", "premium"}};
  return o;
}

// One request as a sender's browser makes it.
core::HttpResponse call(const std::string& method, const std::string& url, std::string body,
                        std::vector<std::pair<std::string, std::string>> headers = {}) {
  auto client = core::build_http_client();
  if (!client) throw std::runtime_error(client.error().text);
  core::HttpRequest rq{method, url, std::move(headers), std::move(body)};
  auto r = client->send(rq);
  if (!r) throw std::runtime_error(r.error().text);
  return *r;
}

class RequestsPageNet : public HeadlessFrames {
 protected:
  RequestsPageNet()
      : idp_(provider_options()),
        root_("ZORVA_CONFIG_ROOT", (dir_ / "cfg").string()),
        issuer_("ZORVA_OIDC_ISSUER", idp_.issuer() + "/"),
        client_("ZORVA_OIDC_CLIENT_ID", nullptr),
        cloud_url_("ZORVA_CLOUD_URL", nullptr),
        signal_(idp_, dir_ / "gr_store") {
    core::reset_process_state_for_testing();
    core::set_credential_backend(core::make_file_backend());
  }
  ~RequestsPageNet() override { core::reset_process_state_for_testing(); }
  void SetUp() override {
    HeadlessFrames::SetUp();
    auto s = std::make_shared<AppServices>();
    s->account = account_services_with_browser([this](const std::string& url) {
      browser_ = std::thread([url] { (void)zorva::test::OidcBrowser().approve(url, "u-rita"); });
    });
    s->profile = system_profile_env();
    s->open_url = [this](const std::string& url) { opened_.push_back(url); };
    app.services = s;
    app.runtime = std::make_shared<Runtime>(2);
    app.signal_url = signal_.url();
    app.prefs.signal = signal_.url();
  }
  void TearDown() override {
    app.requests.reset();
    app.cloud_page.reset();
    app.runtime.reset();
    if (browser_.joinable()) browser_.join();
    HeadlessFrames::TearDown();
  }

  bool settle() { return wait_until([&] { return !page().busy(); }); }
  // The row menu of the `row`-th drawn portal, then one of its items.
  bool menu(std::size_t row, std::string_view entry) {
    if (!settle()) return false;
    frame();
    std::vector<ui::LoggedButton> hits;
    for (const auto& b : buttons)
      if (b.text == "\u2022\u2022\u2022" && b.enabled) hits.push_back(b);
    if (row >= hits.size()) return false;
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(hits[row].x, hits[row].y);
    frame();
    io.MouseDown[0] = true;
    frame();
    io.MouseDown[0] = false;
    frame();
    return press(entry);
  }
  void sign_in() {
    ASSERT_TRUE(sign_in_from_profile());
    if (browser_.joinable()) browser_.join();
    ASSERT_EQ(read_shared(app.account).account_id, "u-rita") << read_shared(app.account).error.value_or("");
    idle_frames(3);
    app.signal_url = app.prefs.signal = signal_.url();
    // This account does not receive by @tag: no claim dialog over the page.
    app.prefs.tag_enabled = false;
    app.show_settings = false;
    app.page = Page::Requests;
  }
  RequestPageState& page() { return *app.requests; }
  // A sender's package through the public routes of the portal at `base`:
  // opened with `offer`, one file uploaded, then ended by `end` ("complete"
  // or "abort"). `id`: the package's id.
  void deliver(const std::string& base, const std::string& offer, const std::string& file, const std::string& data,
               const std::string& end, std::string& id) {
    const std::pair<std::string, std::string> json_type{"content-type", "application/json"};
    auto opened = call("POST", base + "/package", offer, {json_type});
    ASSERT_EQ(opened.status, 200) << opened.body;
    auto grant = json::parse(opened.body);
    ASSERT_TRUE(grant) << opened.body;
    id = (*grant)["packageId"].get<std::string>();
    const std::string g = (*grant)["grant"].get<std::string>();
    auto put = call("PUT", base + "/file?pkg=" + id + "&grant=" + g + "&path=" + file, data,
                    {{"x-zorva-size", std::to_string(data.size())}});
    ASSERT_EQ(put.status, 200) << put.body;
    auto ended = call("POST", base + "/package/" + id + "/" + end, R"({"grant":")" + g + R"("})", {json_type});
    ASSERT_EQ(ended.status, 200) << ended.body;
  }
  // Writes a form field as if typed: the field that holds the keyboard
  // focus lets go first (an active field keeps its own copy of the text).
  void type(std::string& field, std::string text) {
    ImGui::ClearActiveID();
    field = std::move(text);
    frame();
  }
  std::string diag() {
    return page().error.value_or("").shown() + "|" + page().editor.error.value_or("") + "|" + page().notice.value_or("").shown() +
           "|mode " + std::to_string(int(page().editor.mode)) + " name " + page().editor.name + " key " +
           page().client_key + " busy " + std::to_string(page().busy());
  }

  zorva::test::TempDir dir_;
  OidcProvider idp_;
  zorva::test::EnvVar root_, issuer_, client_, cloud_url_;
  SignalServer signal_;
  std::thread browser_;
  std::vector<std::string> opened_;
};

TEST_F(RequestsPageNet, PortalCreateEditDisableDuplicateDelete) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  ASSERT_TRUE(wait_text("Create your first portal")) << diag();

  // Create: the form's check holds the button back until a name is typed.
  ASSERT_TRUE(press("New portal"));
  ASSERT_TRUE(wait_text("Give the portal a name."));
  type(page().editor.name, "Invoices");
  type(page().editor.dest, " /In/2026/ ");
  type(page().editor.daily_cap, "1,5");
  ASSERT_TRUE(press("Create portal"));
  ASSERT_TRUE(wait_text("\u2713 Portal created: ")) << diag();
  ASSERT_TRUE(wait_until([&] { return page().portals_loaded && page().portals.size() == 1; })) << diag();
  const cl::Portal made = page().portals[0];
  EXPECT_EQ(made.name, "Invoices");
  EXPECT_EQ(made.dest_path, "In/2026");
  EXPECT_EQ(made.max_daily_bytes, 1610612736u);
  EXPECT_TRUE(made.enabled);

  // Edit: only the name changes; the form shows the stored values.
  ASSERT_TRUE(menu(0, "Edit"));
  ASSERT_EQ(page().editor.mode, EditorMode::Edit);
  idle_frames(3);  // the window finds its place in its first frames
  EXPECT_EQ(page().editor.daily_cap, "1.5");
  type(page().editor.name, "Invoices 2026");
  ASSERT_TRUE(press("Save"));
  ASSERT_TRUE(wait_text("\u2713 Portal updated.")) << diag();
  ASSERT_TRUE(wait_until([&] { return page().portals_loaded && page().portals[0].name == "Invoices 2026"; }));
  EXPECT_EQ(page().portals[0].dest_path, "In/2026");
  EXPECT_EQ(page().portals[0].max_daily_bytes, 1610612736u);

  // Disable, then the public page refuses packages.
  ASSERT_TRUE(menu(0, "Disable"));
  ASSERT_TRUE(wait_text("\u2713 Portal disabled.")) << diag();
  ASSERT_TRUE(wait_until([&] { return page().portals_loaded && !page().portals[0].enabled; }));
  const std::string offer = R"({"senderName":"Sam","files":[{"path":"a.txt","size":5}]})";
  EXPECT_NE(call("POST", signal_.storage() + "/p/" + made.token + "/package", offer,
                 {{"content-type", "application/json"}})
                .status,
            200);

  // Duplicate: a second portal.
  ASSERT_TRUE(menu(0, "Duplicate"));
  ASSERT_TRUE(wait_text("\u2713 Portal created: ")) << diag();
  ASSERT_TRUE(wait_until([&] { return page().portals_loaded && page().portals.size() == 2; })) << diag();

  // Delete the original after the confirmation; the copy stays.
  const auto row_of = [&](const std::string& token) {
    std::size_t row = 0;
    for (const auto& p : page().portals) {
      if (p.token == token) return row;
      if (!p.revoked) ++row;
    }
    return row;
  };
  ASSERT_TRUE(menu(row_of(made.token), "Delete"));
  ASSERT_TRUE(wait_text("Delete portal \u201CInvoices 2026\u201D?"));
  ASSERT_TRUE(press("Delete"));
  ASSERT_TRUE(wait_text("\u2713 Portal deleted.")) << diag();
  ASSERT_TRUE(wait_until([&] {
    if (!page().portals_loaded) return false;
    for (const auto& p : page().portals)
      if (p.token == made.token) return p.revoked;
    return true;
  }));
  EXPECT_EQ(std::count_if(page().portals.begin(), page().portals.end(), [](auto& p) { return !p.revoked; }), 1);

  // The send-request menu opens a mail link and copies the portal's link.
  // The copy of a disabled portal is switched on first.
  const auto copy = std::find_if(page().portals.begin(), page().portals.end(), [](auto& p) { return !p.revoked; });
  ASSERT_NE(copy, page().portals.end());
  const std::string copy_name = copy->name;
  if (!copy->enabled) {
    ASSERT_TRUE(menu(0, "Enable"));
    ASSERT_TRUE(wait_text("\u2713 Portal enabled.")) << diag();
    ASSERT_TRUE(wait_until([&] { return page().portals_loaded; }));
  }
  ASSERT_TRUE(settle());
  ASSERT_TRUE(press("Send upload request \u25BE"));
  ASSERT_TRUE(press(copy_name)) << copy_name;
  ASSERT_FALSE(opened_.empty());
  EXPECT_EQ(opened_.back().rfind("mailto:?subject=Please%20send%20me%20files%3A%20", 0), 0u) << opened_.back();
  EXPECT_NE(opened_.back().find("&body=Upload%20here%3A%20http%3A%2F%2F"), std::string::npos) << opened_.back();
}

TEST_F(RequestsPageNet, PackagesPollAndNotification) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  ASSERT_TRUE(wait_text("Create your first portal")) << diag();
  page().background_times = {1s, 1s, 1s};
  ASSERT_TRUE(press("New portal"));
  idle_frames(3);
  type(page().editor.name, "Drop box");
  ASSERT_TRUE(press("Create portal"));
  ASSERT_TRUE(wait_until([&] { return page().portals_loaded && page().portals.size() == 1; })) << diag();
  const std::string token = page().portals[0].token;

  // The first background poll (no cursor yet) takes the full list and the
  // server's clock as the point after which packages are new.
  ASSERT_TRUE(wait_until([&] { return page().announce_after.has_value() && !page().poll_busy; })) << diag();
  std::this_thread::sleep_for(1100ms);  // completed strictly after it, in whole seconds

  // A sender delivers one file through the public routes.
  const std::string base = signal_.storage() + "/p/" + token;
  std::string id;
  ASSERT_NO_FATAL_FAILURE(deliver(base,
                                  R"({"senderName":" Sam ","email":"sam@example.test","packageName":"March",)"
                                  R"("files":[{"path":"a.txt","size":5}]})",
                                  "a.txt", "hello", "complete", id));

  // Found by an incremental poll, while another page shows: one card.
  app.page = Page::Send;
  ASSERT_TRUE(wait_until([&] { return !page().new_package_ids.empty(); })) << diag();
  ASSERT_EQ(app.cards.size(), 1u);
  EXPECT_EQ(app.cards[0].title, "New package from Sam");
  EXPECT_EQ(app.cards[0].body, "1 files, 5 B");
  EXPECT_TRUE(std::holds_alternative<CardRequestsPage>(app.cards[0].action));
  // Later polls do not announce it again.
  for (int i = 0; i < 200; ++i) {
    frame();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(app.cards.size(), 1u);
  EXPECT_EQ(page().new_package_ids.size(), 1u);

  // The card opens the page; the tab counts the new package until shown.
  click_card(app, 0);
  EXPECT_EQ(app.page, Page::Requests);
  ASSERT_TRUE(press("Received packages (1 new)"));
  ASSERT_TRUE(wait_until([&] { return page().packages_loaded && !page().packages_loading; })) << diag();
  EXPECT_TRUE(page().new_package_ids.empty());
  ASSERT_EQ(page().packages.size(), 1u);
  EXPECT_EQ(page().packages[0].id, id);
  ASSERT_TRUE(wait_text("March"));

  // The Activity page shows it as a received package.
  open_view(app, View::Activity);
  ASSERT_TRUE(wait_text("Sam \u2014 March"));

  // A sender gives up after one of two files: the abandoned package is
  // deleted from its row menu, its folder first, then its record.
  std::string id2;
  ASSERT_NO_FATAL_FAILURE(deliver(base,
                                  R"({"email":"kim@example.test","packageName":"April",)"
                                  R"("files":[{"path":"b.txt","size":3},{"path":"c.txt","size":3}]})",
                                  "b.txt", "abc", "abort", id2));
  app.show_activity = false;
  app.page = Page::Requests;
  ASSERT_TRUE(wait_until([&] { return !page().busy(); }));
  ASSERT_TRUE(press("\u27F3"));  // Refresh
  ASSERT_TRUE(wait_until([&] { return page().packages_loaded && page().packages.size() == 2; })) << diag();
  const auto row = std::find_if(page().packages.begin(), page().packages.end(), [&](auto& p) { return p.id == id2; });
  ASSERT_NE(row, page().packages.end());
  ASSERT_EQ(row->status, cl::PackageStatus::Abandoned);
  ASSERT_TRUE(row->path && !row->path->empty());
  const std::size_t index = static_cast<std::size_t>(row - page().packages.begin());
  ASSERT_TRUE(menu(index, "Delete"));
  ASSERT_TRUE(wait_text("Delete package \u201CApril\u201D?"));
  ASSERT_TRUE(press("Delete"));
  ASSERT_TRUE(wait_text("\u2713 Package deleted.")) << diag() << page().warning.value_or("");
  ASSERT_TRUE(wait_until([&] { return page().packages_loaded && page().packages.size() == 1; })) << diag();
  EXPECT_EQ(page().packages[0].id, id);
}

}  // namespace
}  // namespace zorva::gui
