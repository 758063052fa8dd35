// The route handlers of branding: the owner's record and logo under
// /storage/branding and the public logo routes of share and portal pages.
//
// Owner routes that change the branding pass the branding gate (cloud
// storage on, signed in, premium or max), test the request, then count one
// change of the day before they touch the store or the database; each
// change is logged as "cloud_brand_update" with the user's log hash. The
// owner's logo route and the public logo routes answer every reply of the
// responder with the public headers (the public routes also their gate's
// refusals): Cache-Control "public, max-age=3600" for the image and 304,
// "no-store" for everything else and on the owner's route.
#pragma once

#include <memory>

#include <zorva/server/app_state.hpp>

namespace zorva::server::branding {

struct BrandingRoutes {
  Handler get;          // GET /storage/branding
  Handler put_name;     // PUT /storage/branding
  Handler get_logo;     // GET /storage/branding/logo
  Handler put_logo;     // PUT /storage/branding/logo
  Handler delete_logo;  // DELETE /storage/branding/logo
  Handler share_logo;   // GET /storage/s/{token}/logo
  Handler portal_logo;  // GET /storage/p/{token}/logo
};

BrandingRoutes branding_routes(std::shared_ptr<AppState> s);

}  // namespace zorva::server::branding
