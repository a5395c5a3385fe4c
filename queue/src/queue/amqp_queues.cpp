#include "queue/amqp_queues.h"

#include <cstring>

namespace gw::queue {

amqp_table_t job_queue_arguments() {
  static amqp_table_entry_t type_entry = [] {
    amqp_table_entry_t e{};
    e.key = amqp_cstring_bytes("x-queue-type");
    e.value.kind = AMQP_FIELD_KIND_UTF8;
    e.value.value.bytes = amqp_cstring_bytes("quorum");
    return e;
  }();
  return amqp_table_t{1, &type_entry};
}

amqp_basic_properties_t persistent_json_properties() {
  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
  props.content_type = amqp_cstring_bytes("application/json");
  props.delivery_mode = 2;
  return props;
}

uint64_t delivery_count(const amqp_basic_properties_t& props) {
  if (!(props._flags & AMQP_BASIC_HEADERS_FLAG)) return 0;
  for (int i = 0; i < props.headers.num_entries; ++i) {
    const amqp_table_entry_t& e = props.headers.entries[i];
    if (e.key.len != 16 || std::memcmp(e.key.bytes, "x-delivery-count", 16) != 0) continue;
    switch (e.value.kind) {
      case AMQP_FIELD_KIND_I8: return e.value.value.i8 < 0 ? 0 : static_cast<uint64_t>(e.value.value.i8);
      case AMQP_FIELD_KIND_U8: return e.value.value.u8;
      case AMQP_FIELD_KIND_I16: return e.value.value.i16 < 0 ? 0 : static_cast<uint64_t>(e.value.value.i16);
      case AMQP_FIELD_KIND_U16: return e.value.value.u16;
      case AMQP_FIELD_KIND_I32: return e.value.value.i32 < 0 ? 0 : static_cast<uint64_t>(e.value.value.i32);
      case AMQP_FIELD_KIND_U32: return e.value.value.u32;
      case AMQP_FIELD_KIND_I64: return e.value.value.i64 < 0 ? 0 : static_cast<uint64_t>(e.value.value.i64);
      case AMQP_FIELD_KIND_U64: return e.value.value.u64;
      default: return 0;
    }
  }
  return 0;
}

std::string queue_mismatch_text(const std::string& queue, const std::string& broker_text) {
  return "queue '" + queue + "' already exists on the broker with other properties (" + broker_text +
         "); job queues must be durable quorum queues: let it drain, delete it (rabbitmqctl delete_queue " + queue +
         ") and start again, or use another queue name";
}

}  // namespace gw::queue
