// The message definitions this layer writes: the standard ones as ROS 2's
// common interfaces define them (fields and constants; their comments left
// out), and qzlib's own qz_msgs for the streams no standard message fits.
// Field types name other messages fully ("geometry_msgs/Point"), and the
// dependency blocks use the same names, as rosbag2 bags carry them, so every
// ros2msg reader resolves them without guessing a package.
#include <map>
#include <set>

#include "qzros.h"

namespace qzros {
namespace {

// Builds the ros2msg text for every message type the layer writes and hands it out by full ROS
// name. Definitions sit in one static table under short names such as "sensor_msgs/Imu". For each
// name in kWritten, build() takes the type's own text, walks its fields recursively to collect the
// types it needs, and appends one block per dependency. schemas() runs this once, on first use,
// and schema() searches the list it keeps.
struct Definition {
  const char* name;  // package/Name
  const char* text;
};

// Lookup is by name, so the order of entries is free, but the layout of each text matters.
// field_types() takes the type as everything before the first space of a line, and build() joins
// texts directly, so each one has to end in a newline. CDR carries no field names: a reader
// decodes by the order and types given here, so a change to a field has to be matched by the code
// that encodes that message.
const Definition kDefinitions[] = {
    {"builtin_interfaces/Time", "int32 sec\nuint32 nanosec\n"},
    {"std_msgs/Header", "builtin_interfaces/Time stamp\nstring frame_id\n"},
    {"geometry_msgs/Point", "float64 x\nfloat64 y\nfloat64 z\n"},
    {"geometry_msgs/Vector3", "float64 x\nfloat64 y\nfloat64 z\n"},
    {"geometry_msgs/Quaternion", "float64 x 0\nfloat64 y 0\nfloat64 z 0\nfloat64 w 1\n"},
    {"geometry_msgs/Pose", "geometry_msgs/Point position\ngeometry_msgs/Quaternion orientation\n"},
    {"geometry_msgs/PoseStamped", "std_msgs/Header header\ngeometry_msgs/Pose pose\n"},
    {"geometry_msgs/QuaternionStamped", "std_msgs/Header header\ngeometry_msgs/Quaternion quaternion\n"},
    {"geometry_msgs/Transform", "geometry_msgs/Vector3 translation\ngeometry_msgs/Quaternion rotation\n"},
    {"geometry_msgs/TransformStamped",
     "std_msgs/Header header\nstring child_frame_id\ngeometry_msgs/Transform transform\n"},
    {"tf2_msgs/TFMessage", "geometry_msgs/TransformStamped[] transforms\n"},
    {"sensor_msgs/Imu",
     "std_msgs/Header header\n"
     "geometry_msgs/Quaternion orientation\nfloat64[9] orientation_covariance\n"
     "geometry_msgs/Vector3 angular_velocity\nfloat64[9] angular_velocity_covariance\n"
     "geometry_msgs/Vector3 linear_acceleration\nfloat64[9] linear_acceleration_covariance\n"},
    {"sensor_msgs/Image",
     "std_msgs/Header header\nuint32 height\nuint32 width\nstring encoding\nuint8 is_bigendian\nuint32 step\n"
     "uint8[] data\n"},
    {"sensor_msgs/CompressedImage", "std_msgs/Header header\nstring format\nuint8[] data\n"},
    {"sensor_msgs/MagneticField",
     "std_msgs/Header header\ngeometry_msgs/Vector3 magnetic_field\nfloat64[9] magnetic_field_covariance\n"},
    {"sensor_msgs/NavSatStatus",
     "int8 STATUS_UNKNOWN = -2\nint8 STATUS_NO_FIX = -1\nint8 STATUS_FIX = 0\nint8 STATUS_SBAS_FIX = 1\n"
     "int8 STATUS_GBAS_FIX = 2\nint8 status -2\n"
     "uint16 SERVICE_GPS = 1\nuint16 SERVICE_GLONASS = 2\nuint16 SERVICE_COMPASS = 4\nuint16 SERVICE_GALILEO = 8\n"
     "uint16 service\n"},
    {"sensor_msgs/NavSatFix",
     "std_msgs/Header header\nsensor_msgs/NavSatStatus status\nfloat64 latitude\nfloat64 longitude\n"
     "float64 altitude\nfloat64[9] position_covariance\n"
     "uint8 COVARIANCE_TYPE_UNKNOWN = 0\nuint8 COVARIANCE_TYPE_APPROXIMATED = 1\n"
     "uint8 COVARIANCE_TYPE_DIAGONAL_KNOWN = 2\nuint8 COVARIANCE_TYPE_KNOWN = 3\n"
     "uint8 position_covariance_type\n"},
    // qzlib's own messages.
    {"qz_msgs/SampleInfo",
     "# One sample of a qzlib stream as the library stored it.\n"
     "std_msgs/Header header\n"
     "string stream\n"
     "uint64 sequence\n"
     "int64 stored_ns\n"
     "bool has_device_time\n"
     "float64 device_time\n"
     "int64 device_ns\n"
     "# The record's values that the stream's message has no field for (docs/recording.md).\n"
     "float64[] values\n"},
    {"qz_msgs/Event", "std_msgs/Header header\nint64 code\n"},
    {"qz_msgs/Gaze",
     "std_msgs/Header header\ngeometry_msgs/Point origin\ngeometry_msgs/Vector3 direction\n"
     "float64[2] pupil_diameter\nfloat64[2] openness\nuint8[632] reserved\n"},
    {"qz_msgs/Iris", "std_msgs/Header header\nint64 user_id\nuint8[] left\nuint8[] right\n"},
    {"qz_msgs/Gesture", "std_msgs/Header header\nfloat64[10] values\n"},
    {"qz_msgs/ByteList", "std_msgs/Header header\nuint8[] data\n"},
    {"qz_msgs/Distance", "std_msgs/Header header\nfloat64 distance\nuint8 valid\n"},
    {"qz_msgs/Audio",
     "# Interleaved PCM: `channels` values per instant, `sample_rate` instants per second.\n"
     "std_msgs/Header header\nuint32 sample_rate\nuint8 channels\nstring encoding\nuint8[] data\n"},
    {"qz_msgs/Keypoint", "float64 x\nfloat64 y\nfloat64 score\n"},
    {"qz_msgs/Object",
     "int32 class_id\nint32 track_id\nfloat64 confidence\nfloat64 x\nfloat64 y\nfloat64 width\nfloat64 height\n"
     "string label\nqz_msgs/Keypoint[] keypoints\n"},
    {"qz_msgs/ObjectList", "std_msgs/Header header\nqz_msgs/Object[] objects\n"},
    {"qz_msgs/Clamp", "std_msgs/Header header\nfloat64 value0\nfloat64 value1\n"},
};

// Takes the short form "package/Name". The pointer refers to the static table, so it stays valid;
// nullptr means the table has no such entry.
const Definition* find_definition(const std::string& name) {
  for (const Definition& d : kDefinitions)
    if (name == d.name) return &d;
  return nullptr;
}

// The message types a definition's fields name, in field order.
std::vector<std::string> field_types(const char* text) {
  std::vector<std::string> out;
  const std::string all(text);
  std::size_t at = 0;
  while (at < all.size()) {
    const std::size_t end = all.find('\n', at);
    // For "float64 x\nfloat64 y\n" the first newline is at 9, so the line is "float64 x" and the
    // next one starts at 10. Without a final newline, end is npos and substr stops at the end of
    // the text.
    const std::string line = all.substr(at, end - at);
    at = end == std::string::npos ? all.size() : end + 1;
    if (line.empty() || line[0] == '#') continue;
    std::string type = line.substr(0, line.find(' '));
    // Arrays depend on their element type: "geometry_msgs/TransformStamped[]" has to become
    // "geometry_msgs/TransformStamped" or the table lookup would not match.
    const std::size_t bracket = type.find('[');
    if (bracket != std::string::npos) type.resize(bracket);
    // Only message types contain a slash here; primitives such as "float64", and the constants
    // declared with them, drop out. Repeats are kept, so Imu gives Vector3 twice.
    if (type.find('/') != std::string::npos) out.push_back(type);
  }
  return out;
}

// Depth first, each type ahead of its own dependencies. sensor_msgs/Imu gives std_msgs/Header,
// builtin_interfaces/Time, geometry_msgs/Quaternion, geometry_msgs/Vector3.
void add_dependencies(const char* text, std::vector<std::string>& order, std::set<std::string>& seen) {
  for (const std::string& type : field_types(text)) {
    // Marking a type before descending into it keeps it to one block per schema, and would also
    // end the recursion if definitions referred to each other in a circle.
    if (!seen.insert(type).second) continue;
    order.push_back(type);
    const Definition* d = find_definition(type);
    if (d) add_dependencies(d->text, order, seen);
  }
}

// "pkg/Name" -> "pkg/msg/Name".
std::string full_name(const std::string& short_name) {
  // The name must contain a slash: without one, both substr calls return the whole string and
  // "Foo" would become "Foo/msg/Foo".
  const std::size_t slash = short_name.find('/');
  return short_name.substr(0, slash) + "/msg/" + short_name.substr(slash + 1);
}

// The messages written (the rest of kDefinitions are only their parts).
const char* const kWritten[] = {
    "geometry_msgs/PoseStamped",
    "geometry_msgs/QuaternionStamped",
    "tf2_msgs/TFMessage",
    "sensor_msgs/Imu",
    "sensor_msgs/Image",
    "sensor_msgs/CompressedImage",
    "sensor_msgs/MagneticField",
    "sensor_msgs/NavSatFix",
    "qz_msgs/SampleInfo",
    "qz_msgs/Event",
    "qz_msgs/Gaze",
    "qz_msgs/Iris",
    "qz_msgs/Gesture",
    "qz_msgs/ByteList",
    "qz_msgs/Distance",
    "qz_msgs/Audio",
    "qz_msgs/ObjectList",
    "qz_msgs/Clamp",
};

std::vector<Schema> build() {
  std::vector<Schema> out;
  for (const char* name : kWritten) {
    // Dereferenced without a check, so every name in kWritten must also have an entry in
    // kDefinitions.
    const Definition& d = *find_definition(name);
    Schema s;
    s.name = full_name(name);
    s.text = d.text;
    // Fresh for each message, so every schema text is complete by itself, even though types such
    // as std_msgs/Header recur in many of them.
    std::vector<std::string> order;
    std::set<std::string> seen;
    add_dependencies(d.text, order, seen);
    for (const std::string& dep : order) {
      const Definition* def = find_definition(dep);
      // add_dependencies() also lists types the table does not define; they get no block.
      if (!def) continue;
      s.text += std::string(80, '=') + "\nMSG: " + dep + "\n" + def->text;
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

const std::vector<Schema>& schemas() {
  // Initialised once, even with concurrent first calls, and not modified afterwards. Pointers to
  // its elements, such as those schema() returns and Output can hold, therefore stay valid until
  // static destruction.
  static const std::vector<Schema> all = build();
  return all;
}

// Expects the full form, "sensor_msgs/msg/Imu"; the short form finds nothing. Types that serve
// only as parts, such as geometry_msgs/msg/Point, also give nullptr, because build() makes entries
// for kWritten alone.
const Schema* schema(const std::string& name) {
  for (const Schema& s : schemas())
    if (s.name == name) return &s;
  return nullptr;
}

}  // namespace qzros
