// Requests in progress, by request id. A request holds a lease from the start of its intake until
// its answer is sent; the sweeps of the temporary root pass over the work directory and the
// upload spool files of every leased request id. Thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace gw::housekeeping {

using RequestLease = std::shared_ptr<void>;

// Marks `request_id` as in progress until the returned lease (and every copy) is gone.
RequestLease hold_request(const std::string& request_id);
bool request_in_progress(std::string_view request_id);

// True when `name`, an entry directly in the temporary root, belongs to a request in progress:
// its work directory or one of its upload spool files.
bool entry_in_use(std::string_view name);

}  // namespace gw::housekeeping
