/*
 * Answers the hub's tag queries from the tag service's database. Each override wraps one store
 * function and its arguments in a callable and hands it to with_db, which gets a connection from
 * the service, runs the callable and reduces a failure to its text. The two marking calls add
 * done, which keeps only success or failure. The store holds no state of its own besides the
 * service.
 */
#include "tag/hub_store.hpp"

#include <zorva/server/tag_texts.hpp>

#include "tag/store.hpp"

namespace zorva::server::tag {

namespace asio = boost::asio;

namespace {

class PgTagStore final : public TagStore {
 public:
  explicit PgTagStore(std::shared_ptr<TagService> s) : s_(std::move(s)) {}

  asio::awaitable<Result<std::optional<TagRoomParties>>> accepted_room(std::string room_token) override {
    // The override is a plain function that returns with_db's coroutine, so its parameters are
    // gone before the query runs; the lambda must capture by value. The tag:: prefix is needed
    // because the member of the same name hides the store function.
    return with_db<std::optional<TagRoomParties>>(
        [room_token](pg::Conn& c) { return tag::accepted_room(c, room_token); });
  }
  asio::awaitable<Result<std::vector<std::string>>> pending_contact_requests(std::string user) override {
    return with_db<std::vector<std::string>>([user](pg::Conn& c) { return pending_contact_tags(c, user); });
  }
  asio::awaitable<Result<std::vector<TagOfferRow>>> open_offers(std::string user, std::int64_t now) override {
    return with_db<std::vector<TagOfferRow>>([user, now](pg::Conn& c) { return open_offers_to(c, user, now); });
  }
  asio::awaitable<Status> mark_offers_delivered(std::string user, std::vector<std::string> ids,
                                                std::int64_t now) override {
    return done(with_db<std::uint64_t>(
        [user, ids, now](pg::Conn& c) { return tag::mark_offers_delivered(c, user, ids, now); }));
  }
  asio::awaitable<Result<std::vector<TagAcceptedRow>>> accepted_offers(std::string user) override {
    return with_db<std::vector<TagAcceptedRow>>([user](pg::Conn& c) { return accepted_offers_of(c, user); });
  }
  asio::awaitable<Result<std::vector<TagMessageRow>>> undelivered_messages(std::string user,
                                                                            std::int64_t limit) override {
    return with_db<std::vector<TagMessageRow>>(
        [user, limit](pg::Conn& c) { return undelivered_messages_to(c, user, limit); });
  }
  asio::awaitable<Status> mark_messages_delivered(std::string user, std::vector<std::string> ids,
                                                  std::int64_t now) override {
    return done(with_db<std::uint64_t>(
        [user, ids, now](pg::Conn& c) { return tag::mark_messages_delivered(c, user, ids, now); }));
  }

 private:
  // Runs one statement on a connection of the service; `q` owns its
  // arguments, so the statement's parameters outlive the wait.
  template <class T, class Q>
  asio::awaitable<Result<T>> with_db(Q q) {
    auto got = s_->db();
    auto c = co_await std::move(got);
    if (!c)
      co_return fail(tag_texts::kDbUnavailable1 + c.error().error + tag_texts::kDbUnavailable2);
    // c stays in this frame until the query is done, as the query works on it by reference.
    auto op = q(*c);
    auto r = co_await std::move(op);
    if (!r) co_return fail(r.error().text);
    co_return std::move(*r);
  }
  static asio::awaitable<Status> done(asio::awaitable<Result<std::uint64_t>> op) {
    // The number inside a good result is dropped, so an update that touched no row is still a
    // success.
    auto r = co_await std::move(op);
    if (!r) co_return fail(r.error().text);
    co_return Status{};
  }

  std::shared_ptr<TagService> s_;
};

}  // namespace

std::shared_ptr<TagStore> pg_tag_store(std::shared_ptr<TagService> service) {
  return std::make_shared<PgTagStore>(std::move(service));
}

}  // namespace zorva::server::tag
