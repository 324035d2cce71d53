// Topics whose samples are CDR bytes made elsewhere: a Cyclone DDS type that
// only carries bytes, so the publisher writes what the ROS 2 message layer
// encoded without decoding it into a C structure first.
//
// The type is known to DDS by its name alone (ROS 2's
// "<pkg>::msg::dds_::<Type>_"); it announces no type information, so
// readers match it by name, as they match ROS 2's own rmw_cyclonedds
// writers. The bytes must be a whole serialized sample, the 4-byte
// encapsulation header (XCDR1 little endian: 00 01 00 00) first.
#ifndef QZBRIDGE_RAW_TOPIC_H
#define QZBRIDGE_RAW_TOPIC_H

#include <dds/dds.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qzbridge {

struct RawTopic {
  dds_entity_t topic = 0;  // > 0 when made, else the DDS return code
  const struct ddsi_sertype* type = nullptr;  // owned by the domain
};

// Creates the topic `name` of the raw type `type_name` on `participant`.
RawTopic create_raw_topic(dds_entity_t participant, const std::string& name, const std::string& type_name,
                          const dds_qos_t* qos);

// A buffer for a sample of `size` bytes, from the ones samples that left
// the writers' histories gave back (large images would otherwise map and
// unmap megabytes per frame, and every unmapping interrupts all of the
// process's threads, the SDK's among them). Empty (size bytes of garbage
// up to `size`): the caller fills it.
std::vector<uint8_t> sample_buffer(std::size_t size);

// Writes one sample with a writer of that topic; the bytes are moved into
// the sample the writer keeps (its history), so nothing is copied. Returns
// the DDS return code.
dds_return_t write_raw(dds_entity_t writer, const RawTopic& topic, std::vector<uint8_t>&& cdr);

}  // namespace qzbridge

#endif  // QZBRIDGE_RAW_TOPIC_H
