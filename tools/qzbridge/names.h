// ROS 2 names as DDS carries them: namespaces, topic names with the "rt"
// prefix, type names of the form "<pkg>::msg::dds_::<Type>_", domain ids.
#ifndef QZBRIDGE_NAMES_H
#define QZBRIDGE_NAMES_H

#include <string>

namespace qzbridge {

// Whether `ns` is a fully qualified ROS 2 namespace: "/" or "/tok[/tok...]",
// each token of letters, digits and '_', not starting with a digit, no empty
// token, no trailing '/'. On false `why` says what is wrong.
bool valid_namespace(const std::string& ns, std::string& why);

// The default namespace of a device, "/qz/<serial>", with every character
// of the serial number that a ROS name cannot hold replaced by '_' (and a
// '_' in front of a leading digit).
std::string device_namespace(const std::string& serial);

// The DDS topic of the ROS 2 topic `name` ("/qz/QZSIM0001/imu" ->
// "rt/qz/QZSIM0001/imu"). `name` is absolute.
std::string dds_topic_name(const std::string& ros_topic);

// The ROS 2 topic of `relative` ("imu", "color/image_raw") under `ns`; an
// absolute `relative` ("/tf") stays as it is.
std::string ros_topic_name(const std::string& ns, const std::string& relative);

// "sensor_msgs/msg/Imu" -> "sensor_msgs::msg::dds_::Imu_"; "" when `ros_type`
// is not of the form pkg/msg/Type.
std::string dds_type_name(const std::string& ros_type);
// The reverse; "" when `dds_type` is not of that form.
std::string ros_type_name(const std::string& dds_type);

// The largest domain id Cyclone DDS can map to UDP ports with the default
// port numbering (ROS 2 documents 0-101 and 215-232 as safe on Linux).
constexpr int kMaxDomainId = 232;

// Parses a domain id: decimal digits only, 0..kMaxDomainId.
bool parse_domain_id(const char* text, int& domain);

}  // namespace qzbridge

#endif  // QZBRIDGE_NAMES_H
