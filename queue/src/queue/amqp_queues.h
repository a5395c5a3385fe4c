// How job queues live on a RabbitMQ broker, shared by the gateway and the worker so that both
// declare them alike: durable quorum queues (they survive a broker restart, and the broker counts
// the deliveries of every message in the x-delivery-count header), persistent messages.
#pragma once

#include <amqp.h>

#include <cstdint>
#include <optional>
#include <string>

namespace gw::queue {

// The arguments of every job queue (input, result and dead-letter queues).
amqp_table_t job_queue_arguments();

// Properties of a persistent JSON message.
amqp_basic_properties_t persistent_json_properties();

// The number of earlier deliveries of a message, from the broker's x-delivery-count header (0
// when absent: the first delivery).
uint64_t delivery_count(const amqp_basic_properties_t& props);

// The start-up error for a queue the broker already holds with other properties (left by an older
// version that declared it non-durable): names the queue and what to do.
std::string queue_mismatch_text(const std::string& queue, const std::string& broker_text);

}  // namespace gw::queue
