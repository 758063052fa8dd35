// POST /api/pick: the native dialog, and the allow-lists of what it returned.
#include <zorva/core/native_picker.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/webd/texts.hpp>

#include "main/handlers.hpp"
#include "main/local_access.hpp"

namespace zorva::webd {

namespace fs = std::filesystem;
using nlohmann::json;

Reply pick_paths(DaemonState st, Request& req) {
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  const auto kind = req.json->find("kind");
  // A missing `kind`, or any other text, opens the file dialog.
  const bool folders = kind != req.json->end() && kind->is_string() && *kind == "folders";
  bool closed = false;
  // Tests and sets the shared flag in one step, so of two requests at once one opens the dialog
  // and the other gets 409.
  if (!st.dialog_open->compare_exchange_strong(closed, true))
    co_return Response::text(409, std::string(texts::kDialogOpen));
  // Created only after the flag is won, so a refused request can't release another's; the
  // destructor clears it on each later way out, failures included.
  struct Reopen {
    std::atomic<bool>& flag;
    ~Reopen() { flag.store(false); }
  } reopen{*st.dialog_open};

  Result<std::vector<core::PickedEntry>> picked = fail("the dialog ended abnormally");
  try {
    picked = co_await rt::run_blocking([folders] { return core::run_native_picker(folders); });
  } catch (const std::exception& e) {
    picked = fail(std::string("the dialog ended abnormally: ") + e.what());
  }
  if (!picked) co_return Response::text(500, std::string(texts::kFilePicker) + picked.error().text);

  json items = json::array();
  for (const auto& e : *picked) {
    std::error_code ec;
    // The sets hold resolved paths, without links or "..". `settings_update` checks new
    // destination folders against `picked_folders`.
    const fs::path canon = fs::canonical(e.path, ec);
    if (!ec) {
      st.picked_paths->insert(canon);
      if (e.is_dir) st.picked_folders->insert(canon);
    }
    // Listed also when it did not resolve: shown, but not allowed.
    items.push_back({{"path", e.path}, {"name", e.name}, {"size", e.size}, {"isDir", e.is_dir}});
  }
  co_return Response::json(200, {{"items", items}});
}

}  // namespace zorva::webd
