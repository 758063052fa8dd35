// The hub's view of the tag tables (TagStore) over the tag service's pool,
// and the notifier that hands the service's events to the hub.
#pragma once

#include <memory>

#include <zorva/server/tag_store.hpp>

#include "tag/service.hpp"

namespace zorva::server::tag {

// Every call takes its own pooled connection through `TagService::db`
// (schema included); without one it fails with "db unavailable (<text>)".
std::shared_ptr<TagStore> pg_tag_store(std::shared_ptr<TagService> service);

}  // namespace zorva::server::tag
