// The branding requests of the desktop application: one background fetch of
// the record (and of the logo when the one on screen is not that record's),
// and the three edits. Each runs on the application's runtime with a cloud
// client of its own and sends exactly one `BrandMsg`; the callers on the
// user-interface thread set and clear nothing but the flags named here.
#pragma once

#include "branding/branding_state.hpp"

#include <memory>
#include <string>

namespace zorva::gui {

class Runtime;

struct BrandTaskEnv {
  std::shared_ptr<Runtime> runtime;
  std::string signal_url;
  std::shared_ptr<Repainter> repainter;  // may be empty
};

// Starts a fetch unless one is in flight: sets `fetching`, clears
// `error_text` (the status line stays).
void refresh_branding(BrandState& s, const BrandTaskEnv& env);
// The edits: nothing while `saving` is set (an upload's bytes are dropped);
// else `saving` is set, the error and status lines are cleared and the task
// starts. The name is trimmed here.
void start_save_brand_name(BrandState& s, const BrandTaskEnv& env);
void start_upload_brand_logo(BrandState& s, const BrandTaskEnv& env, std::string bytes, std::string mime);
void start_remove_brand_logo(BrandState& s, const BrandTaskEnv& env);

}  // namespace zorva::gui
