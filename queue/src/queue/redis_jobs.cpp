#include "queue/redis_jobs.h"

namespace gw::queue {
namespace {

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// KEYS: pending, leases, deliveries, sources…  ARGV: lease deadline (ms)
constexpr const char* kTake = R"lua(
for i = 4, #KEYS do
  local v = redis.call('LMOVE', KEYS[i], KEYS[1], 'LEFT', 'RIGHT')
  if v then
    local n = redis.call('HINCRBY', KEYS[3], v, 1)
    redis.call('HSET', KEYS[2], v, ARGV[1] .. ' ' .. KEYS[i])
    return {KEYS[i], v, n}
  end
end
return false
)lua";

// KEYS: leases  ARGV: payload, deadline, source
constexpr const char* kRenew = R"lua(
if redis.call('HEXISTS', KEYS[1], ARGV[1]) == 1 then
  redis.call('HSET', KEYS[1], ARGV[1], ARGV[2] .. ' ' .. ARGV[3])
  return 1
end
return 0
)lua";

// KEYS: pending, leases, deliveries  ARGV: payload
constexpr const char* kFinish = R"lua(
local n = redis.call('LREM', KEYS[1], 1, ARGV[1])
redis.call('HDEL', KEYS[2], ARGV[1])
redis.call('HDEL', KEYS[3], ARGV[1])
return n
)lua";

// KEYS: pending, leases, deliveries, source  ARGV: payload
constexpr const char* kGiveBack = R"lua(
local n = redis.call('LREM', KEYS[1], 1, ARGV[1])
if n > 0 then
  redis.call('LPUSH', KEYS[4], ARGV[1])
  redis.call('HDEL', KEYS[2], ARGV[1])
  if redis.call('HINCRBY', KEYS[3], ARGV[1], -1) <= 0 then redis.call('HDEL', KEYS[3], ARGV[1]) end
end
return n
)lua";

// KEYS: pending, leases, deliveries, abandoned
// ARGV: now (ms), max deliveries, batch, orphan deadline (ms), fallback source
constexpr const char* kSweep = R"lua(
local now = tonumber(ARGV[1])
local max = tonumber(ARGV[2])
local items = redis.call('LRANGE', KEYS[1], 0, tonumber(ARGV[3]) - 1)
local back = 0
local dead = {}
for _, v in ipairs(items) do
  local lease = redis.call('HGET', KEYS[2], v)
  if not lease then
    redis.call('HSET', KEYS[2], v, ARGV[4] .. ' ' .. ARGV[5])
  else
    local sp = string.find(lease, ' ', 1, true)
    local deadline = tonumber(string.sub(lease, 1, sp - 1))
    local source = string.sub(lease, sp + 1)
    if deadline and deadline <= now then
      redis.call('LREM', KEYS[1], 1, v)
      redis.call('HDEL', KEYS[2], v)
      local n = tonumber(redis.call('HGET', KEYS[3], v) or '0')
      if n >= max or source == '' then
        redis.call('HDEL', KEYS[3], v)
        redis.call('RPUSH', KEYS[4], v)
        dead[#dead + 1] = v
      else
        redis.call('LPUSH', source, v)
        back = back + 1
      end
    end
  end
end
return {back, dead}
)lua";

}  // namespace

RedisJobs::RedisJobs(RedisClient& client, std::string pending)
    : client_(client),
      pending_(std::move(pending)),
      leases_(pending_ + ":leases"),
      deliveries_(pending_ + ":deliveries"),
      abandoned_(pending_ + ":abandoned") {}

Result<std::optional<TakenJob>> RedisJobs::take(const std::vector<std::string>& sources,
                                                std::chrono::milliseconds lease) {
  std::vector<std::string> keys = {pending_, leases_, deliveries_};
  keys.insert(keys.end(), sources.begin(), sources.end());
  auto r = client_.eval(kTake, keys, {std::to_string(now_ms() + lease.count())});
  if (!r.ok()) return r.error();
  if (r->kind != RedisReply::Kind::Array || r->elements.size() != 3) return std::optional<TakenJob>();
  TakenJob t;
  t.source = std::move(r->elements[0].str);
  t.payload = std::move(r->elements[1].str);
  t.deliveries = static_cast<uint64_t>(std::max<int64_t>(1, r->elements[2].integer));
  return std::optional<TakenJob>(std::move(t));
}

Result<bool> RedisJobs::renew(const std::string& payload, const std::string& source, std::chrono::milliseconds lease) {
  auto r = client_.eval(kRenew, {leases_}, {payload, std::to_string(now_ms() + lease.count()), source});
  if (!r.ok()) return r.error();
  return r->integer == 1;
}

Status RedisJobs::finish(const std::string& payload) {
  auto r = client_.eval(kFinish, {pending_, leases_, deliveries_}, {payload});
  if (!r.ok()) return r.error();
  return Status::success();
}

Status RedisJobs::give_back(const std::string& payload, const std::string& source) {
  auto r = client_.eval(kGiveBack, {pending_, leases_, deliveries_, source}, {payload});
  if (!r.ok()) return r.error();
  return Status::success();
}

Result<SweepOutcome> RedisJobs::sweep(uint64_t max_deliveries, size_t batch, std::chrono::milliseconds orphan_lease,
                                      const std::string& fallback_source) {
  int64_t now = now_ms();
  auto r = client_.eval(kSweep, {pending_, leases_, deliveries_, abandoned_},
                        {std::to_string(now), std::to_string(std::max<uint64_t>(1, max_deliveries)),
                         std::to_string(std::max<size_t>(1, batch)), std::to_string(now + orphan_lease.count()),
                         fallback_source});
  if (!r.ok()) return r.error();
  SweepOutcome out;
  if (r->kind != RedisReply::Kind::Array || r->elements.size() != 2) return make_error("redis: unexpected sweep reply");
  out.returned = r->elements[0].integer;
  for (auto& e : r->elements[1].elements) out.abandoned.push_back(std::move(e.str));
  return out;
}

Result<std::vector<std::string>> RedisJobs::abandoned(size_t limit) {
  auto r = client_.command({"LRANGE", abandoned_, "0", std::to_string(static_cast<int64_t>(limit) - 1)});
  if (!r.ok()) return r.error();
  std::vector<std::string> out;
  for (auto& e : r->elements) out.push_back(std::move(e.str));
  return out;
}

Status RedisJobs::forget_abandoned(const std::string& payload) {
  auto r = client_.command({"LREM", abandoned_, "1", payload});
  if (!r.ok()) return r.error();
  return Status::success();
}

}  // namespace gw::queue
