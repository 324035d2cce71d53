// Whole samples under concurrent stores.
//
// Two threads deliver poses, IMU samples, orientations, events and clamp
// values as fast as they can; every field of sample k is a known function of
// k. Readers call the C getters, and one reader locks the slots' mutex_ and
// reads data_ as a C++ caller may. A record that mixes two samples has fields
// from two values of k and is reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "qztest.h"
#include "stress_support.h"

namespace {

using qzsim::Kind;
using qzstress::stress_seconds;
using qzstress::Violations;

constexpr const char* kSerial = "TORN-0001";

// Sample k: field i holds k + i (k * 1000 + i for the clamp's two values).
double field(int64_t k, int i) { return static_cast<double>(k) + i; }

qz::Pose pose_sample(int64_t k) {
  qz::Pose pose;
  for (int i = 0; i < 3; ++i) pose.position[i] = field(k, i);
  for (int i = 0; i < 9; ++i) pose.rotation[i] = field(k, 3 + i);
  for (int i = 0; i < 4; ++i) pose.quaternion[i] = field(k, 12 + i);
  pose.timestamp = field(k, 16);
  pose.hostTimestamp = k;
  pose.confidence = field(k, 17);
  return pose;
}

qz::Imu imu_sample(int64_t k) {
  qz::Imu imu{};
  for (int i = 0; i < 3; ++i) {
    imu.accelerometer[i] = field(k, i);
    imu.gyroscope[i] = field(k, 3 + i);
    imu.magnetometer[i] = field(k, 6 + i);
  }
  imu.accelerometerValid = imu.gyroscopeValid = imu.magnetometerValid = static_cast<uint8_t>(k & 0x7f);
  imu.temperature = field(k, 9);
  imu.timestamp = field(k, 10);
  imu.hostTimestamp = k;
  return imu;
}

qz::Orientation orientation_sample(int64_t k) {
  qz::Orientation orientation;
  for (int i = 0; i < 9; ++i) orientation.rotation[i] = field(k, i);
  orientation.timestamp = field(k, 9);
  orientation.hostTimestamp = k;
  return orientation;
}

qz::Event event_sample(int64_t k) { return qz::Event{field(k, 1), k, k * 3}; }

qz::ClampData clamp_sample(int64_t k) { return qz::ClampData{static_cast<double>(k) * 1000, field(k * 1000, 1)}; }

// The checks: each answers whether the record is one whole sample, and its k.
bool whole(const jb_qz::PoseData& p, int64_t& k) {
  k = p.timestamp_ticks;
  bool ok = p.timestamp == field(k, 16) && p.scalar == field(k, 17);
  for (int i = 0; i < 3; ++i) ok = ok && p.position[i] == field(k, i);
  for (int i = 0; i < 4; ++i) ok = ok && p.quaternion[i] == field(k, 12 + i);
  return ok;
}

bool whole(const jb_qz::ImuData& imu, int64_t& k) {
  jb_qz::ImuData r;
  std::memcpy(&r, &imu, sizeof r);  // packed record: read fields through a copy
  k = r.timestamp_ticks;
  double v1[3], v2[3], v3[3];
  std::memcpy(v1, r.vector1, sizeof v1);
  std::memcpy(v2, r.vector2, sizeof v2);
  std::memcpy(v3, r.vector3, sizeof v3);
  const double scalar = r.scalar, stamp = r.timestamp;
  bool ok = scalar == field(k, 9) && stamp == field(k, 10);
  for (int i = 0; i < 3; ++i) ok = ok && v1[i] == field(k, i) && v2[i] == field(k, 3 + i) && v3[i] == field(k, 6 + i);
  for (int i = 0; i < 3; ++i) ok = ok && r.flags[i] == static_cast<uint8_t>(k & 0x7f);
  return ok;
}

bool whole(const jb_qz::OrientationData& o, int64_t& k) {
  k = o.timestamp_ticks;
  bool ok = o.timestamp == field(k, 9);
  for (int i = 0; i < 9; ++i) ok = ok && o.rotation[i] == field(k, i);
  return ok;
}

bool whole(const jb_qz::EventData& e, int64_t& k) {
  k = e.timestamp_ticks;
  int64_t code;
  std::memcpy(&code, &e.code, sizeof code);
  return e.timestamp == field(k, 1) && code == k * 3;
}

bool whole(const jb_qz::ClampData& c, int64_t& k) {
  k = static_cast<int64_t>(c.value0 / 1000);
  return c.value1 == field(k * 1000, 1) && c.value0 == static_cast<double>(k) * 1000;
}

bool whole(const qz::Pose& p, int64_t& k) {
  k = p.hostTimestamp;
  bool ok = p.timestamp == field(k, 16) && p.confidence == field(k, 17);
  for (int i = 0; i < 9; ++i) ok = ok && p.rotation[i] == field(k, 3 + i);
  return ok;
}

class TornSamples : public qztest::SimTest {};

TEST_F(TornSamples, GettersAndLockedReadersSeeOnlyWholeSamples) {
  attach(kSerial, {Kind::SLAM, Kind::IMU_SENSOR, Kind::ORIENTATION_STREAM, Kind::EVENT_STREAM, Kind::CLAMP_STREAM});
  const int id = open(kSerial, true, true);
  ASSERT_EQ(qztest::quietly([&] {
              return qz_imu_sensor_init(id) + qz_orientation_stream_init(id) + qz_event_stream_init(id);
            }),
            3);
  // A first sample of each kind, so that no getter finds the cache empty.
  for (Kind kind : {Kind::SLAM, Kind::IMU_SENSOR, Kind::ORIENTATION_STREAM, Kind::EVENT_STREAM, Kind::CLAMP_STREAM})
    ASSERT_EQ(kind == Kind::SLAM                 ? qzsim::deliver(kSerial, kind, pose_sample(1))
              : kind == Kind::IMU_SENSOR         ? qzsim::deliver(kSerial, kind, imu_sample(1))
              : kind == Kind::ORIENTATION_STREAM ? qzsim::deliver(kSerial, kind, orientation_sample(1))
              : kind == Kind::EVENT_STREAM       ? qzsim::deliver(kSerial, kind, event_sample(1))
                                                 : qzsim::deliver(kSerial, kind, clamp_sample(1)),
              1);
  std::shared_ptr<jb_qz::QZDevice> device = jb_qz::QZDeviceTool::get_instance(id);
  ASSERT_TRUE(device);

  Violations violations;
  std::atomic<bool> stop{false};
  std::atomic<long> stores{0}, reads{0};
  std::atomic<int64_t> newest_seen{0};

  // Two SDK threads, even and odd k: the slot serialises them.
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w)
    threads.emplace_back([&, w] {
      for (int64_t k = 2 + w; !stop.load(std::memory_order_relaxed); k += 2) {
        qzsim::deliver(kSerial, Kind::SLAM, pose_sample(k));
        qzsim::deliver(kSerial, Kind::IMU_SENSOR, imu_sample(k));
        qzsim::deliver(kSerial, Kind::ORIENTATION_STREAM, orientation_sample(k));
        qzsim::deliver(kSerial, Kind::EVENT_STREAM, event_sample(k));
        qzsim::deliver(kSerial, Kind::CLAMP_STREAM, clamp_sample(k));
        stores.fetch_add(5, std::memory_order_relaxed);
      }
    });

  auto check = [&](const char* what, int rc, const auto& record) {
    int64_t k = 0;
    if (rc != 0)
      violations.add(what, " returned ", rc);
    else if (!whole(record, k))
      violations.add(what, ": a record mixing samples, around k = ", k);
    else if (k > newest_seen.load(std::memory_order_relaxed))
      newest_seen.store(k, std::memory_order_relaxed);
  };
  // Two readers by id, two on a handle they hold: the C entry points read
  // the record on their own, not through the device's getters.
  for (int r = 0; r < 4; ++r)
    threads.emplace_back([&, by_id = r % 2 == 0] {
      jb_qz::QZDevice& held = *device;
      jb_qz::PoseData pose;
      jb_qz::ImuData imu;
      jb_qz::OrientationData orientation;
      jb_qz::EventData event;
      jb_qz::ClampData clamp;
      long n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (by_id) {
          check("qz_get_slam_data", qz_get_slam_data(id, &pose), pose);
          check("qz_get_imu_sensor_data", qz_get_imu_sensor_data(id, &imu), imu);
          check("qz_get_orientation_stream_data", qz_get_orientation_stream_data(id, &orientation), orientation);
          check("qz_get_event_stream_data", qz_get_event_stream_data(id, &event), event);
          check("qz_get_clamp_stream_data", qz_get_clamp_stream_data(id, &clamp), clamp);
        } else {
          check("QZDevice::get_slam_data", held.get_slam_data(&pose), pose);
          check("QZDevice::get_imu_sensor_data", held.get_imu_sensor_data(&imu), imu);
          check("QZDevice::get_orientation_stream_data", held.get_orientation_stream_data(&orientation), orientation);
          check("QZDevice::get_event_stream_data", held.get_event_stream_data(&event), event);
          check("QZDevice::get_clamp_stream_data", held.get_clamp_stream_data(&clamp), clamp);
        }
        n += 5;
      }
      reads.fetch_add(n);
    });
  // A C++ caller that reads the cached sample under the slot's own lock.
  threads.emplace_back([&] {
    auto& slot = device->slam_;
    long n = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      qz::Pose copy;
      bool present;
      {
        std::lock_guard<std::mutex> lock(slot.mutex_);
        present = slot.has_data_;
        copy = slot.data_;
      }
      int64_t k = 0;
      if (!present)
        violations.add("slam_.has_data_ false while started");
      else if (!whole(copy, k))
        violations.add("slam_.data_ under mutex_: a pose mixing samples, around k = ", k);
      ++n;
    }
    reads.fetch_add(n);
  });

  // On until the readers saw the samples move on.
  qzstress::run_load(std::min(3.0, stress_seconds() / 8), [&] { return newest_seen.load() > 2; });
  stop.store(true);
  for (auto& t : threads) t.join();
  device.reset();

  EXPECT_EQ(violations.count(), 0) << violations.summary();
  // The run means something only if readers saw the samples move on.
  EXPECT_GT(newest_seen.load(), 2);
  EXPECT_GT(reads.load(), 0);
  std::cout << "torn-sample check: " << stores.load() << " stores, " << reads.load() << " reads, newest k "
            << newest_seen.load() << "\n";
}

}  // namespace
