// The Request files page's background tasks and their starters. A starter
// runs on the user-interface thread, never blocks: it checks its guard,
// sets its in-flight flag, and spawns one task on the page's runtime with a
// copy of the cached cloud client, a reference to the result channel and
// copies of its inputs (the page's record keeps its handle and ends it when
// the record goes). The task awaits its cloud calls and sends exactly one
// `RequestMsg`; it never touches the page state.
//
// `key`: the configured signalling-server address, from which the cloud
// client derives the storage API's address.
#pragma once

#include "request_tab/request_model.hpp"

#include <string>

namespace zorva::gui {

// The cached client for `key`, built anew when none exists or the key changed.
cl::CloudClient request_client(RequestPageState& s, const std::string& key);

void start_status_load(RequestPageState& s, const std::string& key);
void start_portals_load(RequestPageState& s, const std::string& key);
void start_packages_load(RequestPageState& s, const std::string& key);
// The frame update's background poll with the current cursor (none: a full list).
void start_packages_poll(RequestPageState& s, const std::string& key);
// Nothing while the editor does not edit a portal; an unchanged form only closes.
void start_portal_update(RequestPageState& s, const std::string& key);
void start_portal_toggle(RequestPageState& s, const std::string& key, std::string token, bool enabled);
// Nothing while the editor is closed.
void start_portal_create(RequestPageState& s, const std::string& key);
void start_portal_duplicate(RequestPageState& s, const std::string& key, std::string token);
void start_portal_delete(RequestPageState& s, const std::string& key, std::string token);
// The package's folder first (unless it looks empty while the package claims
// files), then its record.
void start_package_delete(RequestPageState& s, const std::string& key, const cl::Package& p);
// Nothing while the picker is closed.
void start_folder_listing(RequestPageState& s, const std::string& key, std::string path);

}  // namespace zorva::gui
