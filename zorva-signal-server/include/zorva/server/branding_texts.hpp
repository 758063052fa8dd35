// The fixed texts of branding: what owners and the public pages read in the
// replies of the branding routes, and the log events. Texts shared with the
// storage engine ("cloud storage is not configured on this server", "storage
// backend error") are in texts.hpp and cloud_texts.hpp, the share and portal
// refusals in share_texts.hpp and portal_texts.hpp.
#pragma once

namespace zorva::server::branding::texts {

inline constexpr const char* kLogTarget = "zorva_signal_server::branding";
inline constexpr const char* kEvBrandUpdate = "cloud_brand_update";

// The plan gate and the daily change limit.
inline constexpr const char* kPlanRequired = "branding requires Premium or Max";
inline constexpr const char* kTooManyChanges = "too many branding changes today; try again tomorrow";

// The display name.
inline constexpr const char* kNameTooLong = "brand name too long (max 60 characters)";
inline constexpr const char* kNameControl = "brand name contains control characters";

// The logo check.
inline constexpr const char* kUnsupportedType = "unsupported image type (use PNG, JPEG or WebP)";
inline constexpr const char* kLogoTooLarge = "logo too large (max 512 KiB)";
inline constexpr const char* kTypeMismatch = "image data does not match its Content-Type";
inline constexpr const char* kUnreadable = "unreadable image";
inline constexpr const char* kTooManyPixels = "logo too large (max 1024\u00d71024 pixels)";
inline constexpr const char* kBodyReadPrefix = "body read: ";

// Serving.
inline constexpr const char* kNoLogo = "no logo";
inline constexpr const char* kPublicCache = "public, max-age=3600";
inline constexpr const char* kNoStore = "no-store";

// The values of `change` in kEvBrandUpdate.
inline constexpr const char* kChangeName = "name";
inline constexpr const char* kChangeLogo = "logo";
inline constexpr const char* kChangeLogoRemoved = "logo_removed";

}  // namespace zorva::server::branding::texts
