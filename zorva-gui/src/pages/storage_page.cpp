// The Storages page: the saved integrations on the left, the editor or the
// selected integration's browser on the right, the transfer rows below it,
// and the page's confirmation dialogs. Every control records one action; the
// page carries it out after drawing (storage/storage_state.hpp).
#include "format/format.hpp"
#include "i18n/i18n.hpp"
#include "main/app_services.hpp"
#include "pages/pages.hpp"
#include "session/session_logic.hpp"
#include "storage/storage_layout.hpp"
#include "storage/storage_state.hpp"
#include "storage/storage_tasks.hpp"
#include "ui/ui.hpp"
#include "ui/widgets.hpp"

#include <zorva/core/native_picker.hpp>
#include <zorva/core/utf8.hpp>

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <utility>

namespace zorva::gui {
namespace {

using Kind = StorageActionKind;
using Slot = std::optional<StorageAction>;

constexpr Rgba kRed{220, 80, 80, 255};
constexpr Rgba kGreen{90, 170, 100, 255};
constexpr Rgba kAmber{220, 160, 60, 255};
constexpr Rgba kDanger{180, 48, 58, 255};
constexpr Rgba kWhite{255, 255, 255, 255};

// Keys by the toolkit's key index; F and F5 by the window layer's (GLFW)
// key codes, which this toolkit build uses as its indices.
bool key_pressed(ImGuiKey k) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(k), false); }
constexpr int kKeyF = 'F';
constexpr int kKeyF5 = 294;

// The hover text of a disabled control.
void disabled_tip(const std::string& text) {
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", ui::shown_text(text).c_str());
}

void act(Slot& slot, Kind k, std::size_t index = 0, std::string text = {}, std::uint64_t id = 0) {
  slot = StorageAction{k, index, std::move(text), id};
}

using ui::spinner;

// A text field that the test seam can focus as "field:<label>".
bool text_field(const std::string& label, std::string* value, float width = 360, const char* hint = nullptr,
                bool password = false, ImGuiInputTextFlags flags = 0) {
  // At most what is left of the row: a narrow pane takes a narrower field.
  ImGui::SetNextItemWidth(std::min(width, std::max(ImGui::GetContentRegionAvail().x, 80.0f)));
  const std::string id = "##" + label;
  if (password) flags |= ImGuiInputTextFlags_Password;
  const std::string drawn_hint = hint ? ui::field_hint(hint) : std::string();
  const bool changed = hint ? ImGui::InputTextWithHint(id.c_str(), drawn_hint.c_str(), value, flags)
                            : ImGui::InputText(id.c_str(), value, flags);
  if (hint) ui::field_hint_tip(hint, drawn_hint);
  ui::log_clickable("field:" + label);
  if (!password) ui::log_drawn_text(*value);
  return changed;
}

// The toolkit takes back what was typed into a field when Escape ends the
// edit; in the editor Escape means Cancel (which asks before discarding a
// changed form), so a field keeps its text and "Keep editing" finds the
// form as it was. Called right after the field.
void keep_text_on_escape(std::string* value, const std::string& before) {
  if (ImGui::IsItemDeactivated() && key_pressed(ImGuiKey_Escape)) *value = before;
}
bool form_field(const std::string& label, std::string* value, float width = 360, const char* hint = nullptr,
                bool password = false) {
  const std::string before = *value;
  text_field(label, value, width, hint, password);
  keep_text_on_escape(value, before);
  return *value != before;
}

std::string pr_line(const s3::Profile& pr) { return provider_display(pr.provider_id) + " \u00B7 " + pr.bucket; }

// The bucket field's label by provider, in the window's language.
std::string bucket_text(std::string_view provider_id) {
  const std::string_view l = bucket_label(provider_id);
  if (l == "Container") return t_or("s3.container", "Container");
  if (l == "Folder path") return t_or("s3.folder_path", "Folder path");
  if (l == "Bucket") return t_or("s3.bucket", "Bucket");
  return std::string(l);
}

// ---------------------------------------------------------------- list

// The provider's brand colour ("#rrggbb"), grey for an unknown provider or
// a colour text that does not parse.
Rgba brand_colour(std::string_view provider_id) {
  constexpr Rgba kGrey{107, 114, 128, 255};
  const s3::Provider* prov = s3::provider_by_id(provider_id);
  if (!prov) return kGrey;
  std::string_view hex = prov->brand;
  if (!hex.empty() && hex.front() == '#') hex.remove_prefix(1);
  if (hex.size() < 6) return kGrey;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::uint8_t v[3];
  for (int i = 0; i < 3; ++i) {
    const int hi = digit(hex[2 * i]), lo = digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return kGrey;
    v[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return {v[0], v[1], v[2], 255};
}

// A row's badge: a 34-point square tinted with the brand colour, the
// provider kind's pictogram in it and, while connected or connecting, the
// status dot on its bottom-right corner.
void provider_badge(std::string_view provider_id, bool connected, bool connecting) {
  using K = s3::ProviderKind;
  const s3::Provider* prov = s3::provider_by_id(provider_id);
  const K kind = prov ? prov->kind : K::S3;
  const Rgba c = brand_colour(provider_id);
  const ImVec2 o = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(34, 34));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const auto col = [&](int alpha) { return IM_COL32(c.r, c.g, c.b, alpha); };
  dl->AddRectFilled(o, ImVec2(o.x + 34, o.y + 34), col(41), 8);
  dl->AddRect(o, ImVec2(o.x + 34, o.y + 34), col(128), 8, 0, 1);
  const ImVec2 m(o.x + 17, o.y + 17);
  const auto at = [&](float x, float y) { return ImVec2(m.x + x, m.y + y); };
  const auto line = [&](std::initializer_list<ImVec2> pts, bool closed = false) {
    dl->AddPolyline(pts.begin(), static_cast<int>(pts.size()), col(255), closed ? ImDrawFlags_Closed : 0, 1.5f);
  };
  switch (kind) {
    case K::S3:
      line({at(-5.833f, -4.167f), at(-4.167f, 6.667f), at(4.167f, 6.667f), at(5.833f, -4.167f)});
      line({at(-7.5f, -4.167f), at(7.5f, -4.167f)});
      break;
    case K::AzureBlob:
      line({at(-5, -7.5f), at(1.667f, -7.5f), at(5.417f, -3.75f), at(5.417f, 7.5f), at(-5, 7.5f)}, true);
      line({at(1.667f, -7.5f), at(1.667f, -3.75f), at(5.417f, -3.75f)});
      break;
    case K::Gcs:
      dl->AddCircle(at(-2.083f, -0.833f), 3.833f, col(255), 0, 1.5f);
      dl->AddCircle(at(2.917f, 0.417f), 2.833f, col(255), 0, 1.5f);
      line({at(-5.417f, 3.333f), at(5, 3.333f)});
      break;
    case K::LocalMount:
      line({at(-6.667f, -5), at(-2.083f, -5), at(-0.417f, -2.917f), at(6.667f, -2.917f), at(6.667f, 5.833f),
            at(-6.667f, 5.833f)},
           true);
      break;
    case K::GoogleDrive:
    case K::Other:
      dl->AddRect(at(-6.667f, -6.25f), at(6.667f, 6.25f), col(255), 3, 0, 1.5f);
      dl->AddCircle(m, 2.667f, col(255), 0, 1.5f);
      break;
  }
  if (connected || connecting) {
    const ImVec2 dot(o.x + 34 - 2, o.y + 34 - 2);
    dl->AddCircleFilled(dot, 6, ImGui::GetColorU32(ImGuiCol_WindowBg));
    dl->AddCircleFilled(dot, 4.2f, connected ? IM_COL32(55, 170, 95, 255) : IM_COL32(220, 160, 60, 255));
  }
}

void integration_list(StoragePage& p, Slot& slot) {
  if (p.list_collapsed) {
    if (ui::button("\u27E9##expand")) p.list_collapsed = false;
    ui::hover_text(translate("s3.integrations"));
    return;
  }
  ui::strong(t_or("s3.integrations", "Integrations"));
  ui::right_align_next(ui::button_width("\u27E8"));
  if (ui::button("\u27E8##collapse")) p.list_collapsed = true;
  ui::space(8);
  if (p.integrations.empty()) {
    ui::label(t_or("s3.empty_integrations", "No integrations yet. Click \u201cNew integration\u201d to connect an "
                                            "Amazon S3, MinIO, or other S3-compatible bucket."),
              {14, ui::Role::Weak, {}, {}, true});
    return;
  }
  ImGui::BeginChild("##integration-rows");
  for (std::size_t i = 0; i < p.integrations.size(); ++i) {
    const s3::Profile& pr = p.integrations[i];
    ImGui::PushID(static_cast<int>(i));
    const bool selected = p.selected_id == pr.id;
    const std::string line = pr_line(pr), both = pr.name + "\n" + line;
    // The row's selectable spans the whole row, so that the selection's
    // fill takes in the badge; the badge and the two lines are drawn over it.
    const ImVec2 top = ImGui::GetCursorScreenPos();
    // (A selectable's frame reaches half the item spacing past its width.)
    const float row_w = std::max(ImGui::GetContentRegionAvail().x - ImGui::GetStyle().ItemSpacing.x / 2, 80.0f);
    // Rows take no clicks while the editor is open; their states still show.
    if (p.form) ImGui::BeginDisabled();
    const bool clicked = ImGui::Selectable("##row", selected, ImGuiSelectableFlags_AllowItemOverlap, ImVec2(row_w, 42));
    ui::log_clickable(both);
    if (p.form) ImGui::EndDisabled();
    if (clicked && !p.form) act(slot, Kind::SelectIntegration, i);
    const ImVec2 after = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(ImVec2(top.x, top.y + 4));
    provider_badge(pr.provider_id, p.connected_id == pr.id, p.connecting_id == pr.id);
    ImGui::SameLine(0, 6);
    // The two lines keep to the row: a long name or bucket ends in "…".
    const float text_x = ImGui::GetCursorScreenPos().x;
    const float text_w = std::max(top.x + row_w - text_x - 4, 20.0f);
    ImGui::SetCursorScreenPos(ImVec2(text_x, top.y + 2));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
    ImGui::BeginGroup();
    if (p.form) ImGui::BeginDisabled();
    ui::label(ui::fit_to_width(pr.name, text_w));
    ui::weak(ui::fit_to_width(line, text_w, 13), 13);
    if (p.form) ImGui::EndDisabled();
    ImGui::EndGroup();
    ImGui::PopStyleVar();
    ui::hover_text(both);
    ImGui::SetCursorScreenPos(after);
    ImGui::PopID();
  }
  ImGui::EndChild();
}

// ---------------------------------------------------------------- editor

// A label in the editor's first column; the field follows at x 150.
void editor_row(const std::string& label) {
  ui::label(label);
  ImGui::SameLine(150);
}

void editor_provider_combo(IntegrationForm& f, const s3::Provider* prov, Slot& slot) {
  std::string provider_label = t_or("s3.provider", "Provider") + " *";
  editor_row(provider_label);
  ImGui::SetNextItemWidth(std::min(360.0f, std::max(ImGui::GetContentRegionAvail().x, 80.0f)));
  const std::string shown = ui::shown_text(prov ? provider_display(prov->id) : "Amazon S3");
  ui::check_combo_preview(shown);
  if (ImGui::BeginCombo("##provider", shown.c_str(), ImGuiComboFlags_HeightLargest)) {
    for (const auto& r : s3::providers()) {
      if (!r.listed || !s3::provider_available(r.id)) continue;
      if (ui::selectable(provider_display(r.id), r.id == f.provider_id) && r.id != f.provider_id) {
        f.provider_id = std::string(r.id);
        f.dirty = true;
        act(slot, Kind::ProviderChanged);
      }
    }
    ImGui::EndCombo();
  }
  ui::log_clickable("field:" + provider_label);
}

// Google Drive's account row: the sign-in button, or the wait for the
// browser, and the account once connected.
void google_account_row(IntegrationForm& f, Slot& slot) {
  editor_row(t_or("s3.gdrive_account", "Google account") + (f.edit_id ? "" : " *"));
  if (f.signing_in) {
    // Back from the browser, whom the sign-in asks.
    if (!f.drive_asking.empty()) {
      ui::waiting_for_line(f.drive_asking);
      return;
    }
    spinner(14);
    ImGui::SameLine();
    ui::label(t_or("s3.gdrive_waiting", "Waiting for the browser sign-in\u2026"));
    return;
  }
  const bool connected = f.edit_id || (f.secret_edited && !f.secret.empty());
  if (ui::button(connected ? t_or("s3.gdrive_reconnect", "Re-connect Google account")
                           : t_or("s3.gdrive_signin", "Sign in with Google")))
    act(slot, Kind::GoogleSignIn);
  if (connected && !f.access_key.empty()) {
    ImGui::SameLine();
    ui::label(t_fmt("s3.gdrive_connected_as", "Connected as {email}", {{"email", f.access_key}}),
              {15, ui::Role::Normal, kGreen});
  }
  // A sign-in that failed says how, and Retry asks again.
  if (f.drive_error) {
    ui::label("\u2715 " + f.drive_error->shown(), {14, ui::Role::Normal, kRed, {}, true});
    if (ui::button(translate("common.retry") + "##gdrive-retry")) act(slot, Kind::GoogleSignIn);
  }
}

// Endpoint, region, and the bucket (or Google Drive's account), then the prefix.
void location_fields(IntegrationForm& f, const EditorLayout& l, Slot& slot) {
  if (l.endpoint) {
    std::string label = t_or("s3.endpoint", "Endpoint") + (l.endpoint_required ? " *" : "");
    editor_row(label);
    const std::string hint = l.endpoint_required ? translate("s3.endpoint_hint") : translate("s3.endpoint_hint_aws");
    if (form_field(label, &f.endpoint, 360, hint.c_str())) f.dirty = true;
  }
  if (l.region) {
    editor_row(t_or("s3.region", "Region"));
    if (form_field(t_or("s3.region", "Region"), &f.region, 360, "us-east-1")) {
      f.dirty = true;
      region_changed(f);
    }
  }
  if (l.google_account) {
    google_account_row(f, slot);
  } else {
    std::string label = bucket_text(f.provider_id) + " *";
    editor_row(label);
    if (form_field(label, &f.bucket, 360, l.folder_example ? "C:/data or /mnt/nas/share" : nullptr)) f.dirty = true;
  }
  editor_row(t_or("s3.prefix", "Prefix"));
  const std::string prefix_hint = translate("s3.prefix_hint");
  if (form_field(t_or("s3.prefix", "Prefix"), &f.prefix, 360, prefix_hint.c_str())) f.dirty = true;
}

// The key rows and the connection options.
void credential_fields(IntegrationForm& f, const EditorLayout& l) {
  if (l.access_key) {
    std::string label =
        (l.azure_names ? t_or("s3.account_name", "Account name") : t_or("s3.access_key", "Access key")) + " *";
    editor_row(label);
    if (form_field(label, &f.access_key)) f.dirty = true;
  }
  std::string label = (l.azure_names   ? t_or("s3.account_key", "Account key")
                       : l.json_secret ? t_or("s3.service_account_json", "Service account JSON")
                                       : t_or("s3.secret_key", "Secret key")) +
                      (f.edit_id ? "" : " *");
  editor_row(label);
  const std::string keep_hint = translate("s3.secret_hint_edit");
  bool secret_changed = false;
  if (l.json_secret) {
    // The JSON key is pasted in whole.
    const std::string before = f.secret;
    // At most what is left of the row, as the single-line fields.
    const float width = std::min(360.0f, std::max(ImGui::GetContentRegionAvail().x, 80.0f));
    ImGui::InputTextMultiline(("##" + label).c_str(), &f.secret, ImVec2(width, 90));
    ui::note_multiline_field();
    keep_text_on_escape(&f.secret, before);
    secret_changed = f.secret != before;
    ui::log_clickable("field:" + label);
  } else {
    secret_changed = form_field(label, &f.secret, 360, f.edit_id ? keep_hint.c_str() : nullptr, true);
  }
  if (secret_changed) {
    f.secret_edited = true;
    f.dirty = true;
  }
  editor_row(t_or("s3.options", "Options"));
  // A longer translation wraps in the column instead of running past the pane.
  ImGui::BeginGroup();
  if (ui::wrapped_checkbox(t_or("s3.path_style", "Path-style addressing (MinIO etc.)"), "##path-style", &f.path_style))
    f.dirty = true;
  if (ui::wrapped_checkbox(t_or("s3.allow_http", "Allow http:// (Azure: use the Azurite emulator)"), "##allow-http",
                           &f.allow_http))
    f.dirty = true;
  if (l.checksum &&
      ui::wrapped_checkbox(t_or("s3.checksum", "Verify integrity (SHA-256 on upload)"), "##checksum", &f.checksum))
    f.dirty = true;
  ImGui::EndGroup();
}

// Google Drive's scope note and the plain-HTTP warning.
void editor_notes(const IntegrationForm& f, const EditorLayout& l) {
  if (l.google_account) {
    ui::space(8);
    ui::label(t_or("s3.gdrive_hint", "zorva sees only the files it uploaded to your Drive (plus files you explicitly "
                                     "open to it) \u2014 never the rest of your Drive."),
              {13, ui::Role::Weak, {}, {}, true});
  }
  if (f.allow_http) {
    ui::space(8);
    ui::label(t_or("s3.http_warning", "Unencrypted HTTP can expose credentials and file contents. Use it only for a "
                                      "trusted local endpoint."),
              {14, ui::Role::Normal, kAmber, {}, true});
  }
}

// Save, Cancel and Test connection with the test's outcome, then what keeps
// the form from being saved and the last error.
void editor_buttons(const IntegrationForm& f, const std::optional<std::string>& invalid, Slot& slot) {
  if (ui::primary_button(t_or("common.save", "Save"), !invalid && !f.testing)) act(slot, Kind::SaveIntegration);
  ui::hover_text(t_or("s3.save_shortcut", "Save connection (Ctrl+Enter)"));
  ImGui::SameLine();
  if (ui::button(t_or("common.cancel", "Cancel"))) act(slot, Kind::CloseEditor);
  ImGui::SameLine();
  if (ui::button(t_or("s3.test_connection", "Test connection"), {.enabled = !f.testing}))
    act(slot, Kind::TestConnection);
  if (f.testing) {
    ImGui::SameLine();
    spinner(14);
  }
  if (f.test_state != 2) {
    ImGui::SameLine();
    if (f.test_state == 1) {
      ui::label(t_or("s3.reachable", "\u2713 reachable"), {15, ui::Role::Normal, kGreen});
    } else {
      ui::label(t_or("s3.failed", "\u2715 failed"), {15, ui::Role::Normal, kRed});
    }
  }
  if (invalid) {
    ui::space(4);
    ui::weak(*invalid, 13);
  }
  if (f.message) {
    ui::space(4);
    ui::label(f.message->shown(), {14, ui::Role::Normal, kRed, {}, true});
  }
}

void integration_editor(StoragePage& p, Slot& slot) {
  IntegrationForm& f = *p.form;
  const s3::Provider* prov = s3::provider_by_id(f.provider_id);
  const EditorLayout layout = editor_layout(prov);
  ui::label(f.edit_id ? t_or("s3.edit_integration", "Edit integration") : t_or("s3.new_integration", "New integration"),
            {18, ui::Role::Strong});
  ui::weak(t_or("s3.required_hint", "Fields marked with * are required."), 13);
  ui::space(10);
  if (f.testing) ImGui::BeginDisabled();
  std::string name_label = t_or("s3.name", "Name") + " *";
  editor_row(name_label);
  if (f.focus_name) {
    ImGui::SetKeyboardFocusHere();
    f.focus_name = false;
  }
  if (form_field(name_label, &f.name)) f.dirty = true;
  editor_provider_combo(f, prov, slot);
  location_fields(f, layout, slot);
  if (layout.credentials) credential_fields(f, layout);
  if (f.testing) ImGui::EndDisabled();
  editor_notes(f, layout);
  ui::space(12);
  const auto invalid = validate_integration(f);
  editor_buttons(f, invalid, slot);
  if (!dialog_open(p)) {
    if (key_pressed(ImGuiKey_Escape)) {
      act(slot, Kind::CloseEditor);
    } else if (!invalid && ImGui::GetIO().KeyCtrl &&
               (key_pressed(ImGuiKey_Enter) || key_pressed(ImGuiKey_KeyPadEnter))) {
      act(slot, Kind::SaveIntegration);
    }
  }
}

// ---------------------------------------------------------------- transfers

// One block per transfer: the row with its Cancel, the bar, the rate and
// time left, and the adapter lines of a multipath connection. Returns the
// id whose Cancel was clicked.
std::optional<std::uint64_t> show_storage_progress(const std::vector<StorageTransfer>& transfers) {
  std::optional<std::uint64_t> cancel;
  const auto now = std::chrono::steady_clock::now();
  const auto clamp = [](double b) {
    return static_cast<std::int64_t>(std::min(b, static_cast<double>(std::numeric_limits<std::int64_t>::max())));
  };
  for (const auto& t : transfers) {
    ImGui::PushID(static_cast<int>(t.id));
    const auto [done, total] = t.progress->get();
    // The bytes that moved as the frame's sample saw them (those in flight
    // with them), never less than the transfer counts.
    const std::uint64_t moved = std::max(t.view.bytes, total ? std::min(done, total) : done);
    const float fraction = progress_view(moved, total, 0).fraction;
    ui::label(std::string(t.is_upload ? "\u2B06 " : "\u2B07 ") + t.label.shown() + " \u00B7 " + t.integration_name);
    // Cancel sits at the row's right edge.
    ImGui::SameLine();
    const std::string cancel_text = t_or("common.cancel", "Cancel");
    const float cancel_width = ui::text_size(cancel_text, 15).x + ImGui::GetStyle().FramePadding.x * 2;
    if (const float room = ImGui::GetContentRegionAvail().x - cancel_width; room > 0)
      ImGui::SetCursorPosX(ImGui::GetCursorPosX() + room);
    if (ui::button(cancel_text + "##transfer")) cancel = t.id;
    const std::string frac =
        t_fmt("s3.progress_frac", "{done} / {total}",
              {{"done", format_size(clamp(static_cast<double>(moved)))}, {"total", format_size(clamp(static_cast<double>(total)))}});
    ImGui::ProgressBar(fraction, ImVec2(-1, 0), ui::shown_text(frac).c_str());
    // Bytes that stand still: whom the transfer waits for, in place of an
    // average that falls and a time left that grows.
    if (t.view.stalled)
      ui::label(stalled_for_line(t.integration_name, *t.view.stalled, false, translate), {13, ui::Role::Normal, kAmber});
    else
      ui::weak(t_fmt("s3.rate_line2", "{speed} \u00B7 ETA {eta}",
                     {{"speed", t.view.rate ? format_speed(*t.view.rate) : std::string("\u2014")},
                      {"eta", format_eta(t.view.eta.value_or(std::numeric_limits<double>::infinity()))}}),
               13);
    if (t.link_stats) {
      std::lock_guard lk(t.link_stats->m);
      if (const auto& st = t.link_stats->stats) {
        const double secs = std::max(std::chrono::duration<double>(now - st->started).count(), 1e-6);
        for (std::size_t i = 0; i < std::min(st->addresses.size(), st->counters.size()); ++i) {
          const double bytes = static_cast<double>(st->counters[i]->load());
          ui::weak("    \u26D3 " + st->addresses[i] + ": " + format_speed(bytes / secs) + " (" +
                       format_size(clamp(bytes)) + ")",
                   13);
        }
      }
    }
    ImGui::PopID();
  }
  if (!transfers.empty()) ui::want_repaint_after(0.25f);
  return cancel;
}

void storage_transfer_list(StoragePage& p, Slot& slot) {
  if (p.transfers.empty()) return;
  ui::space(8);
  ImGui::Separator();
  if (p.transfers.size() >= 2) {
    ui::strong(t_fmt("s3.transfers_n", "Transfers ({n})", {{"n", std::to_string(p.transfers.size())}}));
    ImGui::SameLine();
    if (ui::button(t_or("s3.cancel_all", "Cancel all"))) act(slot, Kind::CancelAllTransfers);
  }
  if (auto id = show_storage_progress(p.transfers)) act(slot, Kind::CancelTransfer, 0, {}, *id);
}

void transfer_controls(StoragePage& p, Slot& slot) {
  const bool busy = browser_busy(p);
  ui::label(t_or("s3.parallel", "Parallel:"));
  ui::hover_text(t_or("s3.parallel_tip", "Concurrent connections (multipart parts / ranged GETs)"));
  ImGui::SameLine();
  ImGui::SetNextItemWidth(70);
  int par = static_cast<int>(p.parallel);
  if (ImGui::DragInt("##parallel", &par, 0.25f, 1, 32)) p.parallel = static_cast<std::uint64_t>(std::clamp(par, 1, 32));
  const std::string auto_text = t_or("s3.auto", "Auto"), speed = t_or("s3.speedtest", "\u26A1 Speedtest");
  ui::wrap_next(ui::button_width(auto_text));
  if (ui::button(auto_text, {.enabled = !busy})) act(slot, Kind::AutoTune);
  ui::wrap_next(ui::button_width(speed));
  if (ui::button(speed, {.enabled = !busy})) act(slot, Kind::SpeedTest);
  if (p.autotune_running || p.speedtest_running) {
    const std::string doing = p.autotune_running ? t_or("s3.tuning", "tuning\u2026") : t_or("s3.testing", "testing\u2026");
    ui::wrap_next(14 + ImGui::GetStyle().ItemSpacing.x + ui::text_size(doing, 15).x);
    spinner(14);
    ImGui::SameLine();
    ui::weak(doing);
  } else if (p.speedtest_result) {
    const std::string result =
        t_fmt("s3.speedtest_result", "\u2191 {up}   \u2193 {down}",
              {{"up", format_speed(p.speedtest_result->up_bps)}, {"down", format_speed(p.speedtest_result->down_bps)}});
    ui::wrap_next(ui::text_size(result, 15).x);
    ui::label(result, {15, ui::Role::Normal, kGreen});
  }
  ui::checkbox(t_or("s3.multiconnect", "\u26D3 Multiconnect"), &p.multiconnect);
  if (p.multiconnect) {
    ImGui::SameLine();
    ui::weak(t_fmt("s3.ifaces_selected", "{n} interface(s) selected",
                   {{"n", std::to_string(selected_storage_ifaces(p).size())}}));
    for (const auto& a : p.ifaces) {
      bool on = std::find(p.selected_ifaces.begin(), p.selected_ifaces.end(), a) != p.selected_ifaces.end();
      if (ui::checkbox(a, &on)) {
        if (on) {
          p.selected_ifaces.push_back(a);
        } else {
          std::erase(p.selected_ifaces, a);
        }
      }
    }
  }
}

// ---------------------------------------------------------------- browser

// The path bar: the bucket (the root), the prefix's folders as crumbs (the
// last one plain); laid from the row's right edge, Up and Refresh, Refresh
// at the far right.
void browser_path_bar(StoragePage& p, const s3::Profile& pr, Slot& slot, bool busy) {
  if (ui::button(pr.bucket + "##root", {.enabled = !p.prefix.empty() && !busy})) act(slot, Kind::NavigateTo);
  const auto crumbs = prefix_crumbs(p.prefix);
  for (std::size_t i = 0; i < crumbs.size(); ++i) {
    // A deep path goes on over more lines rather than past the pane.
    ui::wrap_next(ui::text_size("/", 15).x);
    ui::weak("/");
    const std::string id = crumbs[i].name + "##crumb" + std::to_string(i);
    if (i + 1 == crumbs.size()) {
      ui::wrap_next(ui::text_size(crumbs[i].name, 15, ui::Family::Bold).x);
      ui::strong(crumbs[i].name);
    } else {
      ui::wrap_next(ui::button_width(crumbs[i].name));
      if (ui::button(id, {.enabled = !busy})) act(slot, Kind::NavigateTo, 0, crumbs[i].path);
    }
  }
  const std::string up = t_or("s3.nav_up", "\u2B06 Up");
  const float refresh_w = ui::button_width("\u27F3");
  ui::right_align_next(refresh_w + (p.prefix.empty() ? 0 : ui::button_width(up) + ImGui::GetStyle().ItemSpacing.x));
  if (!p.prefix.empty()) {
    if (ui::button(up, {.enabled = !busy})) act(slot, Kind::NavigateUp);
    ImGui::SameLine();
  }
  if (ui::button("\u27F3##refresh", {.enabled = !busy})) act(slot, Kind::Refresh);
  ui::hover_text(t_or("s3.refresh", "Refresh") + " (F5)");
}

// Uploads and New folder, the download folder, and the connection settings
// (parallelism, tuning, Multiconnect) under their header.
void browser_actions(StoragePage& p, Slot& slot, bool busy) {
  // The buttons wrap in a narrow pane.
  const std::string folder = t_or("s3.upload_folder", "\u2B06 Upload folder\u2026"),
                    make = t_or("s3.new_folder", "\U0001F4C1 New folder");
  if (ui::button(t_or("s3.upload_file", "\u2B06 Upload file\u2026"), {.enabled = !busy})) act(slot, Kind::UploadFile);
  ui::wrap_next(ui::button_width(folder));
  if (ui::button(folder, {.enabled = !busy})) act(slot, Kind::UploadFolder);
  ui::hover_text(t_or("s3.upload_folder_tip", "Upload a whole folder recursively, recreating its structure"));
  ui::wrap_next(ui::button_width(make));
  if (ui::button(make, {.enabled = !busy})) act(slot, Kind::StartNewFolder);
  // The download folder: the folder picker's "…" first, then the path
  // across the rest of the row.
  ui::label(t_or("s3.save_to", "Save to:"));
  ImGui::SameLine();
  if (ui::button("\u2026##save-to", {.min_size = {36, 30}, .enabled = !p.picking}))
    start_storage_pick(p, Picked::Purpose::SaveTo);
  ui::hover_text(t_or("common.choose", "Choose\u2026"));
  ImGui::SameLine();
  text_field("Save to", &p.download_dir, std::max(ImGui::GetContentRegionAvail().x, 1.0f));
  // Enter, Tab or a click elsewhere ends the typing: the folder is kept.
  if (ImGui::IsItemDeactivatedAfterEdit()) p.download_dir_set = true;
  const bool settings_open =
      ImGui::CollapsingHeader(ui::shown_text(t_or("s3.connection_settings", "Connection settings")).c_str());
  ui::log_clickable(t_or("s3.connection_settings", "Connection settings"));
  if (settings_open) transfer_controls(p, slot);
}

// The search field (Ctrl+F) and the Name and Size sort labels.
void browser_search_and_sort(StoragePage& p) {
  // The sort labels take what their words need (at least 50 points each);
  // the field the rest of the row, at least 140 points, the labels going
  // under it when the row has no room for both.
  const ImGuiStyle& st = ImGui::GetStyle();
  const std::string sort_by = t_or("s3.sort_by", "Sort:"), name = t_or("s3.column_name", "Name"),
                    size = t_or("s3.column_size", "Size");
  const float name_w = std::max(50.0f, ui::text_size(name, 15).x + 8);
  const float size_w = std::max(50.0f, ui::text_size(size, 15).x + 8);
  // A selectable's frame reaches half the item spacing past its width.
  const float sort_w = ui::text_size(sort_by, 15).x + name_w + size_w + 3 * st.ItemSpacing.x;
  ImGui::SetNextItemWidth(std::max(ImGui::GetContentRegionAvail().x - sort_w - st.ItemSpacing.x, 140.0f));
  const std::string search_hint = t_or("s3.search_placeholder", "Search files and folders");
  const std::string drawn_hint = ui::field_hint(search_hint);
  ImGui::InputTextWithHint("##search", drawn_hint.c_str(), &p.search_text);
  ui::field_hint_tip(search_hint, drawn_hint);
  ui::log_clickable("field:Search");
  if (!dialog_open(p) && ImGui::GetIO().KeyCtrl && ImGui::IsKeyPressed(kKeyF, false))
    ImGui::SetKeyboardFocusHere(-1);
  ui::wrap_next(sort_w);
  ImGui::AlignTextToFramePadding();
  ui::weak(sort_by);
  ImGui::SameLine();
  if (ui::selectable(name + "##sort", p.sort_key == 0, ImVec2(name_w, 0)))
    storage_sort_click(0, p.sort_key, p.sort_ascending);
  ImGui::SameLine();
  if (ui::selectable(size + "##sort", p.sort_key == 1, ImVec2(size_w, 0)))
    storage_sort_click(1, p.sort_key, p.sort_ascending);
}

// The "•••" menu of one listed entry: download, rename (files) and delete.
void entry_menu(const StoragePage& p, const StorageEntry& e, std::size_t index, bool change, Slot& slot) {
  if (ui::button("\u2022\u2022\u2022##menu")) ImGui::OpenPopup("row-menu");
  ui::log_clickable("actions:" + e.name);
  if (!ImGui::BeginPopup("row-menu")) return;
  if (ui::button(e.is_dir ? t_or("s3.download_folder", "\u2B07 Folder") : t_or("s3.download", "\u2B07 Download"),
                 {.enabled = !browser_busy(p)})) {
    act(slot, e.is_dir ? Kind::DownloadFolder : Kind::Download, index);
    ImGui::CloseCurrentPopup();
  }
  if (!e.is_dir) {
    if (ui::button(t_or("s3.rename", "Rename"), {.enabled = change})) {
      act(slot, Kind::StartRename, index);
      ImGui::CloseCurrentPopup();
    }
    if (!change)
      disabled_tip(t_or("s3.finish_transfers_items", "Finish or cancel active transfers before changing stored items."));
  }
  if (ui::button(t_or("common.delete", "Delete") + "##row", {.text = Rgba{200, 70, 70, 255}, .enabled = change})) {
    act(slot, Kind::AskDelete, index);
    ImGui::CloseCurrentPopup();
  }
  if (!change)
    disabled_tip(t_or("s3.finish_transfers_items", "Finish or cancel active transfers before changing stored items."));
  ImGui::EndPopup();
}

// The listing's table: name (folders open on a click), size, modified, menu.
void entry_table(StoragePage& p, Slot& slot, bool busy) {
  const auto rows = visible_entries(p);
  const bool change = can_change_items(p);
  // As tall as its rows, up to the room left (at least 160 points): the
  // rename and new-folder rows under it stay by the list, not at the foot
  // of the pane.
  const ImGuiStyle& st = ImGui::GetStyle();
  const float row_h = std::max(28.0f, ImGui::GetFrameHeight() + 2 * st.CellPadding.y);
  const float rows_h = ImGui::GetTextLineHeight() + 2 * st.CellPadding.y + static_cast<float>(rows.size()) * row_h + 2;
  const float room = std::max(ImGui::GetContentRegionAvail().y - 8 - 120, 160.0f);
  if (!ImGui::BeginTable("##objects", 4, ImGuiTableFlags_RowBg | ImGuiTableFlags_ScrollY, ImVec2(0, std::min(rows_h, room))))
    return;
  ImGui::TableSetupColumn(ui::shown_text(t_or("s3.column_name", "Name")).c_str(), ImGuiTableColumnFlags_WidthStretch);
  ImGui::TableSetupColumn(ui::shown_text(t_or("s3.column_size", "Size")).c_str(), ImGuiTableColumnFlags_WidthFixed, 90);
  ImGui::TableSetupColumn(ui::shown_text(t_or("s3.column_modified", "Modified")).c_str(),
                          ImGuiTableColumnFlags_WidthFixed, 150);
  ImGui::TableSetupColumn(ui::shown_text(t_or("s3.column_actions", "Actions")).c_str(),
                          ImGuiTableColumnFlags_WidthFixed, 100);
  ImGui::TableHeadersRow();
  for (const auto& [index, e] : rows) {
    ImGui::PushID(e.key.c_str());
    ImGui::TableNextRow(0, 28);
    ImGui::TableNextColumn();
    if (e.is_dir) {
      if (ui::button("\U0001F4C1 " + e.name, {.enabled = !busy})) act(slot, Kind::OpenFolder, index, e.name);
    } else {
      ui::label("\U0001F4C4 " + e.name);
    }
    ImGui::TableNextColumn();
    // A size beyond the signed range (as a server may report it) shows as the
    // largest signed one.
    const auto size = static_cast<std::int64_t>(
        std::min<std::uint64_t>(e.size, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    ui::weak(e.is_dir ? std::string("\u2014") : format_size(size));
    ImGui::TableNextColumn();
    ui::weak(e.modified ? format_datetime_utc(*e.modified) : std::string("\u2014"));
    ImGui::TableNextColumn();
    entry_menu(p, e, index, change, slot);
    ImGui::PopID();
  }
  ImGui::EndTable();
}

// The key that took the keyboard from the field drawn last: Enter
// confirms, Escape cancels (while no dialog covers the page).
void field_keys(const StoragePage& p, Slot& slot, Kind confirm, Kind cancel) {
  if (dialog_open(p) || !ImGui::IsItemDeactivated()) return;
  if (key_pressed(ImGuiKey_Enter) || key_pressed(ImGuiKey_KeyPadEnter)) {
    act(slot, confirm);
  } else if (key_pressed(ImGuiKey_Escape)) {
    act(slot, cancel);
  }
}

// The width of the rename and new-folder fields.
constexpr float kNameFieldWidth = 240;

// The rename and new-folder lines while one is open.
void browser_name_forms(StoragePage& p, Slot& slot) {
  if (p.rename_index) {
    const std::string old = *p.rename_index < p.entries.size() ? p.entries[*p.rename_index].name : std::string();
    ui::label(t_fmt("s3.rename_to", "Rename \u201c{name}\u201d to:", {{"name", old}}));
    ImGui::SameLine();
    if (std::exchange(p.rename_focus, false)) ImGui::SetKeyboardFocusHere();
    text_field("Rename", &p.rename_text, kNameFieldWidth, nullptr, false, ImGuiInputTextFlags_AutoSelectAll);
    field_keys(p, slot, Kind::ConfirmRename, Kind::CancelRename);
    ImGui::SameLine();
    if (ui::button(t_or("s3.rename", "Rename") + "##confirm")) act(slot, Kind::ConfirmRename);
    ImGui::SameLine();
    if (ui::button(t_or("common.cancel", "Cancel") + "##rename")) act(slot, Kind::CancelRename);
  }
  if (p.new_folder_open) {
    ui::label(t_or("s3.new_folder_label", "New folder:"));
    ImGui::SameLine();
    // The field holds the keyboard while it is empty (the row opens ready
    // for the name) and takes it back after a refused name, so the
    // corrected name typed next goes into it.
    const bool want = std::exchange(p.new_folder_focus, false) ||
                      (p.new_folder_text.empty() && !dialog_open(p) && ImGui::GetActiveID() == 0);
    if (want) ImGui::SetKeyboardFocusHere();
    text_field("New folder", &p.new_folder_text, kNameFieldWidth);
    field_keys(p, slot, Kind::ConfirmNewFolder, Kind::CancelNewFolder);
    ImGui::SameLine();
    if (ui::button(t_or("common.create", "Create"), {.enabled = !p.object_op_running})) act(slot, Kind::ConfirmNewFolder);
    ImGui::SameLine();
    if (ui::button(t_or("common.cancel", "Cancel") + "##new-folder")) act(slot, Kind::CancelNewFolder);
  }
}

// The address of the service an integration's requests go to, as the
// waiting line names it; empty for a local folder and for a service whose
// address its kind fixes.
std::string storage_server(const s3::Profile& pr) {
  const s3::Provider* row = s3::provider_by_id(pr.provider_id);
  if (row == nullptr || row->kind == s3::ProviderKind::LocalMount) return {};
  std::string v = pr.endpoint;
  const auto b = v.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return v.substr(b, v.find_last_not_of(" \t\r\n") - b + 1);
}

void connected_browser(StoragePage& p, const s3::Profile& pr, Slot& slot) {
  const bool busy = browser_busy(p);
  ImGui::Separator();
  browser_path_bar(p, pr, slot, busy);
  ui::space(6);
  browser_actions(p, slot, busy);
  ui::space(6);
  browser_search_and_sort(p);
  ui::space(4);
  if (p.listing) {
    spinner(14);
    ImGui::SameLine();
    ui::weak(t_or("s3.listing", "listing\u2026"));
    // A storage service is named by its address; a local folder has none.
    if (const std::string server = storage_server(pr); !server.empty()) ui::waiting_for_line(server, false);
  } else if (p.listing_failed) {
    // Nothing is known of the folder: the error line says why, with Retry.
  } else if (!p.entries.empty()) {
    entry_table(p, slot, busy);
  } else {
    // The empty folder offers its two first steps under the text.
    ui::space(16);
    ui::strong(t_or("s3.empty", "(empty)"));
    ui::space(4);
    ui::weak(t_or("s3.empty_body", "Upload a file or create a folder to get started."));
    ui::space(10);
    ImGui::Dummy(ImVec2(std::max(ImGui::GetContentRegionAvail().x * 0.5f - 110, 0.0f), 0));
    ImGui::SameLine();
    if (ui::button(t_or("s3.upload_file", "\u2B06 Upload file\u2026") + "##empty", {.enabled = !busy}))
      act(slot, Kind::UploadFile);
    ImGui::SameLine();
    if (ui::button(t_or("s3.new_folder", "\U0001F4C1 New folder") + "##empty", {.enabled = !busy}))
      act(slot, Kind::StartNewFolder);
  }
  browser_name_forms(p, slot);
  if (!dialog_open(p) && !busy && ImGui::IsKeyPressed(kKeyF5, false)) act(slot, Kind::Refresh);
}

void object_browser(StoragePage& p, Slot& slot) {
  const auto index = integration_index(p, p.selected_id);
  if (!index) {
    ui::space(48);
    ui::label(t_or("s3.no_selection", "Select an integration"), {18, ui::Role::Strong});
    ui::weak(t_or("s3.no_selection_hint", "Choose a saved connection on the left, or create a new one."));
    return;
  }
  const s3::Profile& pr = p.integrations[*index];
  const bool is_connected = p.connected_id == pr.id;
  const bool is_connecting = p.connecting_id == pr.id;
  ui::label(pr.name, {18, ui::Role::Strong});
  ui::weak(pr_line(pr), 13);
  {
    // The actions end at the pane's right edge, below the line when it has
    // no room for them.
    const ImGuiStyle& st = ImGui::GetStyle();
    float w = ui::button_width("\u2022\u2022\u2022") + st.ItemSpacing.x;
    if (is_connected)
      w += ui::button_width(t_or("common.disconnect", "Disconnect"));
    else if (is_connecting)
      w += ui::button_width(t_or("common.cancel", "Cancel")) + 16 + ui::text_size(t_or("s3.connecting", "connecting\u2026"), 15).x +
           2 * st.ItemSpacing.x;
    else
      w += std::max(110.0f, ui::button_width(t_or("common.connect", "Connect")));
    ui::right_align_next(w);
  }
  const bool edit = can_edit(p);
  if (is_connected) {
    if (ui::button(t_or("common.disconnect", "Disconnect"),
                   {.fill = Rgba{185, 45, 55, 255}, .text = kWhite, .enabled = !p.object_op_running}))
      act(slot, Kind::Disconnect);
  } else if (is_connecting) {
    if (ui::button(t_or("common.cancel", "Cancel") + "##connecting")) act(slot, Kind::Disconnect);
    ImGui::SameLine();
    spinner(16);
    ImGui::SameLine();
    ui::weak(t_or("s3.connecting", "connecting\u2026"));
  } else if (ui::primary_button(t_or("common.connect", "Connect"))) {
    act(slot, Kind::Connect, *index);
  }
  ImGui::SameLine();
  if (ui::button("\u2022\u2022\u2022##more")) ImGui::OpenPopup("integration-menu");
  ui::hover_text(t_or("common.more_actions", "More actions"));
  if (ImGui::BeginPopup("integration-menu")) {
    const std::string why = t_or("s3.finish_transfers_first",
                                 "Finish or cancel active transfers before changing this integration.");
    if (ui::button(t_or("common.edit", "Edit"), {.enabled = edit})) {
      act(slot, Kind::EditIntegration, *index);
      ImGui::CloseCurrentPopup();
    }
    if (!edit) disabled_tip(why);
    ImGui::Separator();
    if (ui::button(t_or("s3.remove_integration", "Remove"), {.text = Rgba{200, 70, 70, 255}, .enabled = edit})) {
      act(slot, Kind::AskRemoveIntegration, *index);
      ImGui::CloseCurrentPopup();
    }
    if (!edit) disabled_tip(why);
    ImGui::EndPopup();
  }
  ui::space(8);
  if (is_connected && connection_snapshot(p)) {
    connected_browser(p, pr, slot);
    storage_transfer_list(p, slot);
    return;
  }
  if (is_connecting) {
    spinner(18);
    ImGui::SameLine();
    ui::label(t_or("s3.switching_connection", "Opening this storage connection\u2026"));
    ui::weak(t_or("s3.switching_connection_hint", "File actions are unavailable until the connection is ready."));
    // The store is asked first: the line names it while it answers.
    if (const std::string server = storage_server(pr); !server.empty()) ui::waiting_for_line(server, false);
    ui::space(8);
    if (ui::button(t_or("common.cancel", "Cancel") + "##panel")) act(slot, Kind::Disconnect);
  } else {
    ui::strong(t_or("s3.connection_not_active", "Not connected"));
    ui::space(8);
    std::vector<std::pair<std::string, std::string>> rows;
    const auto add = [&](std::string label, std::string_view value) {
      std::string v(value);
      const auto b = v.find_first_not_of(" \t\r\n");
      if (b == std::string::npos) return;
      v = v.substr(b, v.find_last_not_of(" \t\r\n") - b + 1);
      rows.emplace_back(std::move(label), std::move(v));
    };
    add(t_or("s3.endpoint", "Endpoint"), pr.endpoint);
    add(bucket_text(pr.provider_id), pr.bucket);
    add(t_or("s3.region", "Region"), pr.region);
    add(t_or("s3.prefix", "Prefix"), pr.prefix);
    if (rows.empty()) ui::weak(t_or("s3.no_selection_hint", "Choose a saved connection on the left, or create a new one."));
    for (const auto& [l, v] : rows) {
      ui::weak(l);
      ImGui::SameLine(120);
      ui::label(v);
    }
  }
  if (!is_connected) storage_transfer_list(p, slot);
}

// ---------------------------------------------------------------- dialogs

bool begin_dialog(const std::string& title, const char* id) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x / 2, vp->Pos.y + vp->Size.y / 2), ImGuiCond_Always,
                          ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(ImVec2(440, 0));
  ImGui::SetNextWindowFocus();
  const std::string wid = ui::shown_text(title) + "###" + id;
  ui::log_drawn_text(title);
  return ImGui::Begin(wid.c_str(), nullptr,
                      ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings |
                          ImGuiWindowFlags_NoMove);
}

void three_way(Slot& slot, Kind keep, Kind replace, Kind cancel) {
  ui::space(12);
  if (ui::primary_button(t_or("s3.keep_both", "Keep both"))) act(slot, keep);
  ImGui::SameLine();
  if (ui::button(t_or("s3.replace", "Replace"), {.fill = kDanger, .text = kWhite})) act(slot, replace);
  ImGui::SameLine();
  if (ui::button(t_or("common.cancel", "Cancel") + "##dialog")) act(slot, cancel);
}

void dialogs(StoragePage& p, Slot& slot) {
  const bool escape = key_pressed(ImGuiKey_Escape);
  if (p.remove_id) {
    if (auto i = integration_index(p, p.remove_id)) {
      const s3::Profile& pr = p.integrations[*i];
      if (begin_dialog(t_or("s3.remove_integration_title", "Remove integration?"), "remove")) {
        ui::strong(pr.name);
        ui::label(pr_line(pr));
        ui::space(8);
        ui::label(t_or("s3.remove_integration_body", "Files in the storage will not be deleted. The saved connection "
                                                     "and its stored secret will be removed from this device."),
                  {14, ui::Role::Normal, {}, {}, true});
        ui::space(12);
        if (ui::button(t_or("s3.remove_integration_confirm", "Remove integration"), {.fill = kDanger, .text = kWhite}))
          act(slot, Kind::ConfirmRemoveIntegration);
        ImGui::SameLine();
        if (ui::button(t_or("common.cancel", "Cancel") + "##dialog")) act(slot, Kind::CancelRemoveIntegration);
      }
      ImGui::End();
    }
    if (escape) act(slot, Kind::CancelRemoveIntegration);
  } else if (p.delete_index) {
    if (*p.delete_index < p.entries.size()) {
      const StorageEntry& e = p.entries[*p.delete_index];
      if (begin_dialog(e.is_dir ? t_or("s3.delete_folder_title", "Delete folder and its contents?")
                                : t_or("s3.delete_object_title", "Delete object?"),
                       "delete")) {
        ui::strong(e.name);
        ui::label(e.key, {13, ui::Role::Normal, {}, ui::Family::Monospace, true});
        ui::space(8);
        ui::label(e.is_dir ? t_or("s3.delete_folder_body", "Every object under this folder prefix will be permanently "
                                                           "deleted. This cannot be undone.")
                           : t_or("s3.delete_object_body",
                                  "This object will be permanently deleted. This cannot be undone."),
                  {15, ui::Role::Normal, {}, {}, true});
        ui::space(12);
        if (ui::button(t_or("common.delete", "Delete") + "##confirm", {.fill = kDanger, .text = kWhite}))
          act(slot, Kind::ConfirmDelete);
        ImGui::SameLine();
        if (ui::button(t_or("common.cancel", "Cancel") + "##dialog")) act(slot, Kind::CancelDelete);
      }
      ImGui::End();
    }
    if (escape) act(slot, Kind::CancelDelete);
  } else if (p.discard_open) {
    if (begin_dialog(t_or("s3.unsaved_changes_title", "Discard unsaved changes?"), "discard")) {
      ui::label(t_or("s3.unsaved_changes_body", "Changes to this connection have not been saved."),
                {15, ui::Role::Normal, {}, {}, true});
      ui::space(12);
      if (ui::button(t_or("s3.discard_changes", "Discard changes"), {.fill = kDanger, .text = kWhite}))
        act(slot, Kind::DiscardChanges);
      ImGui::SameLine();
      if (ui::button(t_or("s3.keep_editing", "Keep editing"))) act(slot, Kind::KeepEditing);
    }
    ImGui::End();
    if (escape) act(slot, Kind::KeepEditing);
  } else if (p.pending_upload) {
    if (begin_dialog(t_or("s3.remote_conflict_title", "An item with this name already exists"), "remote")) {
      ui::strong(p.pending_upload->name);
      ui::label(t_or("s3.remote_conflict_body",
                     "Replace the remote item, keep both with a numbered name, or cancel the upload."),
                {14, ui::Role::Normal, {}, {}, true});
      if (p.pending_upload->is_folder)
        ui::label(t_or("s3.replace_folder_hint",
                       "Replacing a folder merges its contents and replaces files with matching names."),
                  {.size = 13, .role = ui::Role::Weak, .wrap = true});
      three_way(slot, Kind::KeepBothRemote, Kind::ReplaceRemote, Kind::CancelUpload);
    }
    ImGui::End();
    if (escape) act(slot, Kind::CancelUpload);
  } else if (p.pending_rename) {
    if (begin_dialog(t_or("s3.remote_conflict_title", "An item with this name already exists"), "rename")) {
      ui::label(t_fmt("web.cloud_replace_body", "A file named \u201C{name}\u201D already exists here. Replace it?",
                      {{"name", p.pending_rename->name}}),
                {14, ui::Role::Normal, {}, {}, true});
      ui::space(12);
      if (ui::button(t_or("s3.replace", "Replace"), {.fill = kDanger, .text = kWhite})) act(slot, Kind::ReplaceOnRename);
      ImGui::SameLine();
      if (ui::primary_button(t_or("common.cancel", "Cancel") + "##rename-dialog")) act(slot, Kind::CancelRenameConflict);
    }
    ImGui::End();
    if (escape) act(slot, Kind::CancelRenameConflict);
  } else if (p.pending_download) {
    if (begin_dialog(t_or("s3.local_conflict_title", "An item already exists at the destination"), "local")) {
      ui::strong(p.pending_download->entry.name);
      ui::label(p.pending_download->target, {13, ui::Role::Normal, {}, ui::Family::Monospace, true});
      ui::label(t_or("s3.local_conflict_body",
                     "Replace the local item, keep both with a numbered name, or cancel the download."),
                {14, ui::Role::Normal, {}, {}, true});
      if (p.pending_download->entry.is_dir)
        ui::label(t_or("s3.replace_local_folder_hint",
                       "Replacing a folder merges its contents and replaces files with matching names."),
                  {.size = 13, .role = ui::Role::Weak, .wrap = true});
      three_way(slot, Kind::KeepBothLocal, Kind::ReplaceLocal, Kind::CancelDownload);
    }
    ImGui::End();
    if (escape) act(slot, Kind::CancelDownload);
  }
}

// The error line: "✕ " and the text in red, wrapped before the dismiss
// control; a failed listing, connect or download of one object offers Retry
// before it.
std::string dismiss_text() { return t_or("s3.dismiss", "dismiss"); }
std::string retry_text() { return t_or("common.retry", "Retry"); }
float dismiss_width(const StoragePage& p) {
  const float pad = ImGui::GetStyle().FramePadding.x * 2;
  float w = ui::text_size(dismiss_text(), 15).x + pad;
  if (p.listing_failed || p.connect_failed || p.failed_download)
    w += ui::text_size(retry_text(), 15).x + pad + ImGui::GetStyle().ItemSpacing.x;
  return w;
}

void error_line(StoragePage& p, Slot& slot) {
  const float wrap = std::max(ImGui::GetContentRegionAvail().x - dismiss_width(p) - ImGui::GetStyle().ItemSpacing.x, 120.0f);
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + wrap);
  ui::label("\u2715 " + p.error->shown(), {15, ui::Role::Normal, kRed});
  ImGui::PopTextWrapPos();
  if (p.listing_failed) {
    ImGui::SameLine();
    if (ui::button(retry_text() + "##storage-retry", {.enabled = !p.listing})) act(slot, Kind::Refresh);
  } else if (const auto index = integration_index(p, p.selected_id); p.connect_failed && index) {
    ImGui::SameLine();
    if (ui::button(retry_text() + "##storage-retry", {.enabled = !p.connecting})) act(slot, Kind::Connect, *index);
  } else if (p.failed_download) {
    // The download goes on from the partial it kept.
    ImGui::SameLine();
    if (ui::button(retry_text() + "##storage-retry", {.enabled = p.failed_download->id == p.connected_id}))
      act(slot, Kind::RetryDownload);
  }
  ImGui::SameLine();
  if (ui::button(dismiss_text() + "##storage-error")) act(slot, Kind::DismissError);
}

// The height the banner, the notice and the error line take under the body.
float below_body_height(const StoragePage& p) {
  const ImGuiStyle& st = ImGui::GetStyle();
  const float width = ImGui::GetContentRegionAvail().x;
  const float line = ImGui::GetFrameHeight();
  const float gap = 6 + 2 * st.ItemSpacing.y;  // the space, and the spacing after it and after the line
  float h = 0;
  if (p.missing_bucket_id) h += gap + line;
  if (p.notice) {
    const std::string notice = p.notice->shown();
    h += gap + ui::text_size(notice, 15).y * std::ceil(ui::text_size(notice, 15).x / std::max(width, 1.0f));
  }
  if (p.error) {
    const float wrap = std::max(width - dismiss_width(p) - st.ItemSpacing.x, 120.0f);
    ui::FontScope font(15);
    const std::string shown = ui::display_text("\u2715 " + p.error->shown());
    h += gap + std::max(line, ImGui::CalcTextSize(shown.c_str(), nullptr, false, wrap).y);
  }
  return h;
}

std::vector<std::string> offered_ifaces(const GuiApp& app) {
  std::vector<std::string> out;
  for (const auto& a : app.local_addrs)
    if (a.usable) out.push_back(a.addr);
  return out;
}

std::string storage_download_dir(const GuiApp& app) {
  return !app.prefs.s3_dest_dir.empty() ? app.prefs.s3_dest_dir : app.prefs.out_dir;
}

StoragePage& page_of(GuiApp& app) {
  if (!app.storage_state) {
    app.storage_state = std::make_shared<StoragePage>(make_storage_page(storage_download_dir(app), offered_ifaces(app)));
    StoragePage& p = *app.storage_state;
    auto env = std::make_shared<TaskEnv>();
    env->tx = p.results;
    env->repainter = app.platform.repainter;
    if (app.services) env->open_url = app.services->open_url;
    // Smaller probes for test set-ups: ZORVA_GUI_S3_PROBE_MIB MiB for the
    // speed test, twice that for the auto-tune.
    if (const char* mib = std::getenv("ZORVA_GUI_S3_PROBE_MIB"); mib && std::atoi(mib) > 0) {
      env->speedtest_bytes = static_cast<std::uint64_t>(std::atoi(mib)) << 20;
      env->autotune_bytes = env->speedtest_bytes * 2;
    }
    p.engine = std::make_shared<StorageEngine>(env);
    p.pick_paths = [](bool folder) -> Result<std::vector<std::string>> {
      auto r = core::run_native_picker(folder);
      if (!r) return unexpected(std::move(r).error());
      std::vector<std::string> out;
      for (auto& e : *r) out.push_back(std::move(e.path));
      return out;
    };
  }
  return *app.storage_state;
}

}  // namespace

void reset_storage_page(GuiApp& app) {
  if (app.storage_state) reset_storage_account(*app.storage_state, storage_download_dir(app));
}

std::vector<rt::Task> stop_storage_transfers(GuiApp& app) {
  std::vector<rt::Task> tasks;
  if (!app.storage_state) return tasks;
  for (auto& t : app.storage_state->transfers) {
    t.task.cancel();
    tasks.push_back(std::move(t.task));
  }
  app.storage_state->transfers.clear();
  return tasks;
}

void reload_storage_page(GuiApp& app) {
  if (app.storage_state) reload_storage_integrations(*app.storage_state);
}

bool storage_transfers_running(const GuiApp& app) {
  return app.storage_state && !app.storage_state->transfers.empty();
}

void watch_storage_transfers(GuiApp& app) {
  if (app.storage_state) sample_storage_stalls(*app.storage_state, app.env.now);
}

std::optional<std::string> storage_wait_line(const GuiApp& app) {
  if (!app.storage_state) return std::nullopt;
  for (const StorageTransfer& t : app.storage_state->transfers)
    if (t.view.stalled) return stalled_for_line(t.integration_name, *t.view.stalled, false, translate);
  return std::nullopt;
}

void activity_storage_section(GuiApp& app) {
  if (!app.storage_state || app.storage_state->transfers.empty()) return;
  StoragePage& p = *app.storage_state;
  ui::label(t_or("nav.connections", "Storages"), {17, ui::Role::Strong});
  if (auto id = show_storage_progress(p.transfers)) execute_action(p, {Kind::CancelTransfer, 0, {}, *id});
  ui::space(12);
}

void show_storage_page(GuiApp& app) {
  StoragePage& p = page_of(app);
  // The folder the user set last frame goes into the settings (its key
  // s3_dest_dir), so that the next start offers it again.
  if (std::exchange(p.download_dir_set, false)) app.prefs.s3_dest_dir = std::string(core::trim_unicode_whitespace(p.download_dir));
  drain_results(p);
  if (any_busy(p)) ui::want_repaint_after(0.12f);
  Slot slot;
  const bool modal = dialog_open(p);
  if (modal) ImGui::BeginDisabled();
  ui::space(4);
  ui::label(t_or("nav.connections", "Storages"), {26, ui::Role::Strong});
  ui::right_align_next(ui::button_width(t_or("s3.new_integration_button", "\uFF0B New integration")));
  if (ui::button(t_or("s3.new_integration_button", "\uFF0B New integration"), {.enabled = !p.form}))
    act(slot, Kind::NewIntegration);
  ui::space(6);
  ImGui::Separator();
  if (p.load_error) ui::label("\u26A0 " + *p.load_error, {15, ui::Role::Normal, kRed});
  // The lines under the body stay in view: the body leaves them at least the
  // height they take (58 points, or more for a long error or all three).
  const float height = std::max(ImGui::GetContentRegionAvail().y - std::max(58.0f, below_body_height(p)), 280.0f);
  ImGui::BeginChild("##storage-list", ImVec2(p.list_collapsed ? 30 : 220, height));
  integration_list(p, slot);
  ImGui::EndChild();
  ImGui::SameLine(0, 6);
  ImGui::BeginChild("##storage-content", ImVec2(0, height));
  if (p.form) {
    integration_editor(p, slot);
  } else {
    object_browser(p, slot);
  }
  ImGui::EndChild();
  if (p.missing_bucket_id) {
    ui::space(6);
    std::string bucket;
    if (auto i = integration_index(p, p.missing_bucket_id)) bucket = p.integrations[*i].bucket;
    ImGui::AlignTextToFramePadding();
    ui::label(t_fmt("s3.bucket_missing", "Bucket \u201c{bucket}\u201d doesn't exist yet.", {{"bucket", bucket}}),
              {15, ui::Role::Normal, kAmber});
    ImGui::SameLine();
    if (ui::button(t_fmt("s3.create_bucket", "Create \u201c{bucket}\u201d", {{"bucket", bucket}}),
                   {.enabled = !p.creating_bucket}))
      act(slot, Kind::CreateBucket);
    if (p.creating_bucket) {
      ImGui::SameLine();
      spinner(14);
    }
  }
  if (p.notice) {
    // A change made or a task done is told in green; an end that is no
    // success (a transfer cancelled) or a step under way plainly.
    ui::space(6);
    const bool done = p.notice_tone == NoticeTone::Done;
    ui::label(p.notice->shown(), {15, ui::Role::Normal, done ? std::optional<Rgba>(kGreen) : std::nullopt, {}, true});
  }
  if (p.error) {
    ui::space(6);
    error_line(p, slot);
  }
  if (modal) ImGui::EndDisabled();
  dialogs(p, slot);
  if (slot) execute_action(p, std::move(*slot));
}

}  // namespace zorva::gui
