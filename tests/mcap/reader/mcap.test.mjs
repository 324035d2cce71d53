// qzmon's MCAP files read by the reference TypeScript reader (@mcap/core,
// zstd from @mcap/support), every message decoded by
// @foxglove/rosmsg2-serialization against the schema text the file carries,
// and compared with what qzlib's own reader holds for the sample.
//   QZMON=... RECORDING_JSON=... QZMCAP_OUT=dir node --test mcap.test.mjs
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import test from "node:test";

import { crc32 } from "@foxglove/crc";
import { parse } from "@foxglove/rosmsg";
import { MessageReader } from "@foxglove/rosmsg2-serialization";
import { McapIndexedReader, McapStreamReader } from "@mcap/core";
import { FileHandleReadable } from "@mcap/nodejs";
import { loadDecompressHandlers } from "@mcap/support";

const QZMON = process.env.QZMON;
const RECORDING_JSON = process.env.RECORDING_JSON;
const OUT = process.env.QZMCAP_OUT;
const NS = "/qz/QZSIM0001";
const FRAME = "QZSIM0001/";
const GIVE_UP_MS = 90000;  // only to stop a hung run; nothing is asserted about how long one takes
fs.mkdirSync(OUT, { recursive: true });

// ---- the mapping: topic under the namespace -> stream, type --------------------------------

const POSE = "geometry_msgs/msg/PoseStamped";
const IMAGE = "sensor_msgs/msg/Image";
const STREAMS = {
  slam: { slam: POSE, "/tf": "tf2_msgs/msg/TFMessage", "slam/info": 0 },
  imu_sensor: { imu: "sensor_msgs/msg/Imu", "imu/info": 0 },
  event_stream: { events: "qz_msgs/msg/Event", "events/info": 0 },
  orientation_stream: { orientation: "geometry_msgs/msg/QuaternionStamped", "orientation/info": 0 },
  fisheye_cameras: { "fisheye/0/image_raw": IMAGE, "fisheye/1/image_raw": IMAGE, "fisheye/2/image_raw": IMAGE,
    "fisheye/3/image_raw": IMAGE, "fisheye/info": 0 },
  color_camera: { "color/image_raw": IMAGE, "color/info": 0 },
  tof_camera: { "tof/depth": IMAGE, "tof/info": 0 },
  sgbm_camera: { "sgbm/depth": IMAGE, "sgbm/info": 0 },
  eyetracking_camera: { "eyetracking/0/image_raw": IMAGE, "eyetracking/1/image_raw": IMAGE,
    "eyetracking/2/image_raw": IMAGE, "eyetracking/3/image_raw": IMAGE, "eyetracking/info": 0 },
  gaze_stream: { gaze: "qz_msgs/msg/Gaze", "gaze/info": 0 },
  iris_stream: { iris: "qz_msgs/msg/Iris", "iris/info": 0 },
  gesture_stream: { gesture: "qz_msgs/msg/Gesture", "gesture/info": 0 },
  gps_stream: { "gps/fix": "sensor_msgs/msg/NavSatFix", "gps/nmea": "qz_msgs/msg/ByteList", "gps/info": 0 },
  gps_distance_stream: { "gps/distance": "qz_msgs/msg/Distance", "gps/distance/info": 0 },
  terrestrial_magnetism_stream: { magnetic_field: "sensor_msgs/msg/MagneticField", "magnetic_field/info": 0 },
  external_stream: { "external/pose": POSE, "external/info": 0 },
  mic_stream: { audio: "qz_msgs/msg/Audio", "audio/info": 0 },
  object_detector: { objects: "qz_msgs/msg/ObjectList", "objects/info": 0 },
  object_detector_RKNN3588: { objects_rknn3588: "qz_msgs/msg/ObjectList", "objects_rknn3588/info": 0 },
  device_status_stream: { status: "qz_msgs/msg/ByteList", "status/info": 0 },
  clamp_stream: { clamp: "qz_msgs/msg/Clamp", "clamp/info": 0 },
  spheretrack_stream: { "spheretrack/pose": POSE, "spheretrack/info": 0 },
};
const BY_TOPIC = new Map();
for (const [stem, outs] of Object.entries(STREAMS))
  for (const [rel, type] of Object.entries(outs)) {
    const topic = rel.startsWith("/") ? rel : `${NS}/${rel}`;
    BY_TOPIC.set(topic, { stem, rel, type: type || "qz_msgs/msg/SampleInfo" });
  }

// ---- running qzmon ----------------------------------------------------------------------------

function qzmon(args) {
  const env = { ...process.env };
  delete env.QZSIM_PLAYBACK;
  const run = spawnSync(QZMON, args, { env, encoding: "utf8", timeout: GIVE_UP_MS });
  return run;
}

// Starts `qzmon record --format mcap` and sends `signal` once the file holds
// `bytes`: as long as the samples take to come.
async function recordUntil(file, bytes, signal) {
  const env = { ...process.env };
  delete env.QZSIM_PLAYBACK;
  const child = spawn(QZMON, ["record", "--format", "mcap", "--out", file], { env, stdio: ["ignore", "pipe", "pipe"] });
  let err = "";
  child.stderr.on("data", (d) => (err += d));
  const ended = new Promise((resolve) => child.on("exit", (code, sig) => resolve({ code, sig })));
  const begun = Date.now();
  while (!(fs.existsSync(file) && fs.statSync(file).size >= bytes)) {
    if (Date.now() - begun > GIVE_UP_MS) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  child.kill(signal);
  const end = await ended;
  return { ...end, err };
}

// ---- reading ----------------------------------------------------------------------------------

const decompressHandlers = await loadDecompressHandlers();
const decoders = new Map();  // schema id -> MessageReader

function decoderFor(schema) {
  let d = decoders.get(schema);
  if (!d) {
    d = new MessageReader(parse(new TextDecoder().decode(schema.data), { ros2: true }));
    decoders.set(schema, d);
  }
  return d;
}

function stampNs(header) {
  return BigInt(header.stamp.sec) * 1000000000n + BigInt(header.stamp.nanosec);
}

// Reads a whole file through its index; every check of the container.
async function readIndexed(file) {
  const handle = await fs.promises.open(file, "r");
  try {
    const reader = await McapIndexedReader.Initialize({ readable: new FileHandleReadable(handle), decompressHandlers });
    assert.equal(reader.header.profile, "ros2");
    assert.notEqual(reader.footer.summaryCrc, 0, "the summary has a CRC (checked by Initialize)");
    // The data section's CRC: everything before the Data End record.
    const bytes = fs.readFileSync(file);
    assert.ok(reader.dataSectionCrc, "the data section has a CRC");
    assert.equal(crc32(bytes.subarray(0, Number(reader.dataEndOffset))), reader.dataSectionCrc);
    for (const ci of reader.chunkIndexes) assert.equal(ci.compression, "zstd");

    const messages = [];
    for await (const m of reader.readMessages({ validateCrcs: true })) messages.push(m);
    const metadata = [];
    for await (const m of reader.readMetadata()) metadata.push(m);
    // The summary's statistics against the messages read.
    const st = reader.statistics;
    assert.ok(st, "statistics");
    assert.equal(st.messageCount, BigInt(messages.length));
    assert.equal(st.chunkCount, reader.chunkIndexes.length);
    assert.equal(st.channelCount, reader.channelsById.size);
    assert.equal(st.schemaCount, reader.schemasById.size);
    assert.equal(st.metadataCount, metadata.length);
    const perChannel = new Map();
    let start = null, end = null;
    for (const m of messages) {
      perChannel.set(m.channelId, (perChannel.get(m.channelId) ?? 0n) + 1n);
      if (start === null || m.logTime < start) start = m.logTime;
      if (end === null || m.logTime > end) end = m.logTime;
    }
    assert.deepEqual(new Map([...st.channelMessageCounts].filter(([, n]) => n > 0n)), perChannel);
    if (messages.length) {
      assert.equal(st.messageStartTime, start);
      assert.equal(st.messageEndTime, end);
    }
    return { channels: reader.channelsById, schemas: reader.schemasById, messages, metadata };
  } finally {
    await handle.close();
  }
}

// Reads from the start without the summary, as readers of an interrupted file
// do, until the bytes end: the messages of every complete chunk.
function readStream(file) {
  const reader = new McapStreamReader({ decompressHandlers, validateCrcs: true });
  reader.append(fs.readFileSync(file));
  const channels = new Map(), schemas = new Map(), messages = [];
  for (let r; (r = reader.nextRecord()); ) {
    if (r.type === "Schema") schemas.set(r.id, r);
    else if (r.type === "Channel") channels.set(r.id, r);
    else if (r.type === "Message") messages.push(r);
  }
  return { channels, schemas, messages, done: reader.done() };
}

// Decodes every message; checks each channel and the stamps of each message.
function decodeAll({ channels, schemas, messages }, wallMinusSteady) {
  for (const ch of channels.values()) {
    const base = ch.topic.replace(/\/compressed$/, "");
    const known = BY_TOPIC.get(base);
    assert.ok(known, `topic ${ch.topic} is in the table`);
    const schema = schemas.get(ch.schemaId);
    assert.equal(ch.messageEncoding, "cdr", ch.topic);
    assert.equal(schema.encoding, "ros2msg", ch.topic);
    const type = base !== ch.topic ? "sensor_msgs/msg/CompressedImage" : known.type;
    assert.equal(schema.name, type, ch.topic);
    assert.ok(ch.metadata.get("offered_qos_profiles"), ch.topic);
  }
  const decoded = [];
  for (const m of messages) {
    const ch = channels.get(m.channelId);
    const msg = decoderFor(schemas.get(ch.schemaId)).readMessage(m.data);
    const header = msg.header ?? msg.transforms?.[0]?.header;
    assert.equal(stampNs(header), m.logTime, `${ch.topic}: header stamp = log_time`);
    decoded.push({ topic: ch.topic, sequence: m.sequence, logTime: m.logTime, publishTime: m.publishTime, msg });
    if (wallMinusSteady !== undefined && BY_TOPIC.get(ch.topic)?.type === "qz_msgs/msg/SampleInfo")
      assert.equal(m.publishTime, msg.stored_ns + wallMinusSteady, `${ch.topic}: publish_time = store time`);
  }
  return decoded;
}

// The messages of each sample, by stream and sequence.
function bySample(decoded) {
  const samples = new Map();
  for (const d of decoded) {
    const t = BY_TOPIC.get(d.topic.replace(/\/compressed$/, ""));
    const key = `${t.stem}:${d.sequence}`;
    if (!samples.has(key)) samples.set(key, {});
    samples.get(key)[t.rel] = d.msg;
  }
  return samples;
}

// ---- what a message holds against the recording -------------------------------------

const near = (a, b, what) => assert.ok(Math.abs(a - b) <= 1e-12 * Math.max(1, Math.abs(b)), `${what}: ${a} vs ${b}`);
const xyz = (v, a, what) => [v.x, v.y, v.z].forEach((x, i) => near(x, a[i], `${what}[${i}]`));
const wxyz = (q, a, what) => [q.w, q.x, q.y, q.z].forEach((x, i) => near(x, a[i], `${what}[${i}]`));
const list = (v, a, what) => { assert.equal(v.length, a.length, what); a.forEach((x, i) => near(v[i], x, `${what}[${i}]`)); };
const COLOUR = { 0: "rgb8", 1: "bgr8", 2: "yuv422_yuy2", 3: "16UC1" };

function pose(s, f, rel) {
  xyz(s[rel].pose.position, f.position, "position");
  wxyz(s[rel].pose.orientation, f.quaternion, "orientation");
}

function image(msg, width, height, encoding, jpeg) {
  if (jpeg) {
    assert.equal(msg.format, "jpeg");
    assert.deepEqual([...msg.data.subarray(0, 2)], [0xff, 0xd8]);
    return;
  }
  assert.equal(msg.width, width);
  assert.equal(msg.height, height);
  assert.equal(msg.encoding, encoding);
}

function concat(parts) {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) { out.set(p, at); at += p.length; }
  return out;
}

const CHECK = {
  slam(s, f) {
    pose(s, f, "slam");
    const t = s["/tf"].transforms[0];
    assert.equal(t.header.frame_id, FRAME + "map");
    assert.equal(t.child_frame_id, FRAME + "base_link");
    xyz(t.transform.translation, f.position, "tf translation");
    wxyz(t.transform.rotation, f.quaternion, "tf rotation");
    return [f.scalar];
  },
  external_stream: (s, f) => (pose(s, f, "external/pose"), [f.scalar]),
  spheretrack_stream: (s, f) => (pose(s, f, "spheretrack/pose"), [f.scalar]),
  imu_sensor(s, f) {
    xyz(s.imu.linear_acceleration, f.vector1, "accelerometer");
    xyz(s.imu.angular_velocity, f.vector2, "gyroscope");
    assert.equal(s.imu.orientation_covariance[0], -1);
    return [...f.vector3, f.scalar, ...f.flags];
  },
  event_stream: (s, f) => (assert.equal(s.events.code, BigInt(f.code)), []),
  orientation_stream: (s, f) => (wxyz(s.orientation.quaternion, f.quaternion, "quaternion"), f.rotation),
  color_camera(s, f, d, jpeg) {
    const m = s["color/image_raw"];
    image(m, f.width, f.height, COLOUR[f.format], jpeg);
    if (!jpeg) assert.equal(crc32(m.data), d.payload_crc);
    return [];
  },
  tof_camera(s, f, d) {
    image(s["tof/depth"], f.width, f.height, "16UC1");
    assert.equal(crc32(s["tof/depth"].data), d.payload_crc);
    return [f.scalar];
  },
  sgbm_camera(s, f, d) {
    image(s["sgbm/depth"], f.width, f.height, COLOUR[f.format]);
    assert.equal(crc32(s["sgbm/depth"].data), d.payload_crc);
    return [];
  },
  fisheye_cameras: (s, f, d, jpeg) => (imageSet(s, f, d, jpeg, "fisheye"), [Number(f.trailing_value)]),
  eyetracking_camera: (s, f, d, jpeg) => (imageSet(s, f, d, jpeg, "eyetracking"), []),
  gaze_stream(s, f) {
    xyz(s.gaze.origin, f.origin, "origin");
    xyz(s.gaze.direction, f.direction, "direction");
    list(s.gaze.pupil_diameter, f.pupil_diameter, "pupil");
    list(s.gaze.openness, f.openness, "openness");
    assert.equal(s.gaze.reserved.length, 632);
    return [];
  },
  iris_stream(s, f) {
    assert.equal(s.iris.user_id, BigInt(f.user_id));
    assert.equal(s.iris.left.length, f.left_size);
    assert.equal(s.iris.right.length, f.right_size);
    return [];
  },
  gesture_stream: (s, f) => (list(s.gesture.values, f.values, "values"), []),
  gps_stream(s, f) {
    assert.equal(new TextDecoder().decode(s["gps/nmea"].data), f.text);
    if (/^\$..GGA,/.test(f.text)) {
      const fix = s["gps/fix"];
      assert.ok(fix, "a GGA sentence gives a fix");
      const field = f.text.split(",");
      const lat = Math.floor(Number(field[2]) / 100) + (Number(field[2]) % 100) / 60;
      near(Math.abs(fix.latitude), lat, "latitude");
      assert.equal(fix.status.status, Number(field[6]) === 0 ? -1 : Number(field[6]) === 1 ? 0 : 2);
    }
    return [];
  },
  gps_distance_stream(s, f) {
    near(s["gps/distance"].distance, f.distance, "distance");
    assert.equal(s["gps/distance"].valid, f.valid);
    return [];
  },
  terrestrial_magnetism_stream(s, f) {
    xyz(s.magnetic_field.magnetic_field, f.field.map((v) => v * 1e-6), "field (tesla)");
    near(s["magnetic_field/info"].device_time, f.timestamp, "the magnetometer's time stamp");
    return [f.heading];
  },
  mic_stream(s, f, d) {
    assert.equal(s.audio.data.length, f.size);
    assert.equal(crc32(s.audio.data), d.payload_crc);
    assert.equal(s.audio.encoding, "S16LE");
    return [];
  },
  object_detector: (s, f) => (objects(s.objects, f), []),
  object_detector_RKNN3588: (s, f) => (objects(s.objects_rknn3588, f), []),
  device_status_stream: (s, f) => (assert.equal(new TextDecoder().decode(s.status.data), f.text), []),
  clamp_stream(s, f) {
    near(s.clamp.value0, f.value0, "value0");
    near(s.clamp.value1, f.value1, "value1");
    return [];
  },
};

function imageSet(s, f, d, jpeg, base) {
  const parts = [];
  for (let k = 0; k < 4; ++k) {
    const m = s[`${base}/${k}/image_raw`];
    const e = f.images[k];
    assert.equal(!!m, e.has && k < f.image_count, `${base} image ${k}`);
    if (!m) continue;
    image(m, e.width, e.height, "mono8", jpeg);
    parts.push(m.data);
  }
  if (!jpeg) assert.equal(crc32(concat(parts)), d.payload_crc);
}

function objects(m, f) {
  assert.equal(m.objects.length, f.object_count);
  f.objects.forEach((o, i) => {
    assert.equal(m.objects[i].class_id, o.class_id);
    near(m.objects[i].confidence, o.confidence, "confidence");
    assert.equal(m.objects[i].label, o.label);
    assert.equal(m.objects[i].keypoints.length, o.keypoint_count);
  });
}

// Every recorded sample is in the file, each message as the recording holds it.
function compareWithRecording(decoded, dump, jpeg) {
  const samples = bySample(decoded);
  let compared = 0;
  for (const d of dump) {
    const s = samples.get(`${d.stem}:${Number(BigInt(d.sequence) & 0xffffffffn)}`);
    assert.ok(s, `${d.stem} sample ${d.sequence} is in the file`);
    const info = s[Object.keys(STREAMS[d.stem]).find((r) => r.endsWith("info"))];
    assert.equal(info.stream, d.stem);
    assert.equal(info.sequence, BigInt(d.sequence));
    assert.equal(info.stored_ns, BigInt(d.stored_ns));
    if (d.stem !== "terrestrial_magnetism_stream") {
      assert.equal(info.has_device_time, d.has_device_time, d.stem);
      assert.equal(info.device_ns, BigInt(d.device_ns), d.stem);
      assert.equal(info.device_time, d.device_time, d.stem);
    }
    const values = CHECK[d.stem](s, d.f, d, jpeg);
    list(info.values, values, `${d.stem} info values`);
    ++compared;
  }
  assert.equal(compared, dump.length);
  const infos = decoded.filter((x) => BY_TOPIC.get(x.topic)?.type === "qz_msgs/msg/SampleInfo").length;
  assert.equal(infos, dump.length, "one SampleInfo per recorded sample, no more");
}

function metadataOf(metadata, name) {
  const m = metadata.find((x) => x.name === name);
  assert.ok(m, `metadata ${name}`);
  return m.metadata;
}

// ---- the tests ----------------------------------------------------------------------------------

let recording, dump, meta;
test.before(() => {
  recording = path.join(OUT, "source.qzrec");
  fs.rmSync(recording, { force: true });
  // Three seconds: the clock model is usable after two.
  const rec = qzmon(["record", "--out", recording, "--seconds", "3", "--set", "color_camera_brightness=40"]);
  assert.equal(rec.status, 0, rec.stderr);
  const lines = spawnSync(RECORDING_JSON, [recording], { encoding: "utf8", maxBuffer: 1 << 30 });
  assert.equal(lines.status, 0, lines.stderr);
  const all = lines.stdout.trim().split("\n").map((l) => JSON.parse(l));
  meta = all[0].meta;
  dump = all.slice(1);
  assert.ok(dump.some((d) => d.stem === "imu_sensor"), "the recording holds IMU samples");
});

test("export: every sample, field by field, in a file the reference reader accepts whole", async () => {
  const out = path.join(OUT, "export.mcap");
  fs.rmSync(out, { force: true });
  const run = qzmon(["export", recording, out]);
  assert.equal(run.status, 0, run.stderr);
  const file = await readIndexed(out);
  const qz = metadataOf(file.metadata, "qzlib");
  assert.equal(qz.get("library_version"), meta.library_version);
  assert.equal(qz.get("writer"), "qzmon export");
  const offset = BigInt(qz.get("wall_minus_steady_ns"));
  assert.equal(offset, BigInt(meta.started_wall_ns) - BigInt(meta.started_ns));
  assert.equal(metadataOf(file.metadata, "device").get("model"), "QZ Tracker (simulated)");
  const setting = metadataOf(file.metadata, "camera_setting");
  assert.equal(setting.get("stream"), "color_camera");
  assert.equal(setting.get("value"), "40 (accepted)");
  assert.ok(metadataOf(file.metadata, "recording_end").get("ended_ns"));
  const decoded = decodeAll(file, offset);
  compareWithRecording(decoded, dump, false);
  // Stamps: the store time until the clock model is usable, then the device
  // time through it: a capture time, so not after the store time by more
  // than the fit's error (the store comes after the capture; how long after
  // depends on the machine's load).
  const imu = decoded.filter((d) => d.topic === `${NS}/imu`);
  assert.ok(imu.some((d) => d.logTime !== d.publishTime), "IMU stamps from the clock model");
  for (const d of imu)
    assert.ok(d.logTime - d.publishTime < 100000000n, `IMU ${d.sequence}: stamp ${d.logTime}, stored ${d.publishTime}`);
  // The same file read from the start, without its index.
  const stream = readStream(out);
  assert.ok(stream.done);
  assert.equal(stream.messages.length, file.messages.length);
});

test("export --images jpeg: camera images as CompressedImage, depth raw", async () => {
  const out = path.join(OUT, "export_jpeg.mcap");
  fs.rmSync(out, { force: true });
  const run = qzmon(["export", recording, out, "--images", "jpeg", "--streams", "color_camera,fisheye_cameras,tof_camera"]);
  assert.equal(run.status, 0, run.stderr);
  const file = await readIndexed(out);
  const topics = [...file.channels.values()].map((c) => c.topic).sort();
  assert.ok(topics.includes(`${NS}/color/image_raw/compressed`), topics.join(" "));
  assert.ok(topics.includes(`${NS}/tof/depth`), topics.join(" "));
  const decoded = decodeAll(file, undefined);
  compareWithRecording(decoded, dump.filter((d) => ["color_camera", "fisheye_cameras", "tof_camera"].includes(d.stem)), true);
});

// Ctrl-C: a complete file; kill -9: everything up to the last complete chunk.
for (const signal of ["SIGINT", "SIGKILL"]) {
  test(`record --format mcap ended by ${signal} is readable`, async () => {
    const out = path.join(OUT, `record_${signal}.mcap`);
    fs.rmSync(out, { force: true });
    const run = await recordUntil(out, 1 << 20, signal);
    let file, dropped;
    if (signal === "SIGINT") {
      assert.equal(run.code, 0, run.err);
      file = await readIndexed(out);
      const end = metadataOf(file.metadata, "recording_end");
      dropped = (stem) => BigInt(end.get(`dropped.${stem}`) ?? "0");
      assert.equal(metadataOf(file.metadata, "qzlib").get("writer"), "qzmon record");
    } else {
      assert.equal(run.sig, "SIGKILL");
      file = readStream(out);
    }
    const decoded = decodeAll(file, undefined);
    const infos = decoded.filter((d) => BY_TOPIC.get(d.topic)?.type === "qz_msgs/msg/SampleInfo");
    assert.ok(infos.some((d) => d.msg.stream === "imu_sensor"), "IMU samples were kept");
    // Nothing lost but what the queues dropped (counted in the file; a slow
    // build may drop camera frames): each stream's numbers run without other
    // gaps. Without the summary the count is unknown: the IMU, whose queue
    // holds seconds, must be whole.
    const seqs = new Map();
    for (const d of infos) {
      if (!seqs.has(d.msg.stream)) seqs.set(d.msg.stream, []);
      seqs.get(d.msg.stream).push(d.msg.sequence);
    }
    for (const [stem, s] of seqs) {
      s.sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
      const gaps = s[s.length - 1] - s[0] + 1n - BigInt(s.length);
      if (dropped) assert.ok(gaps <= dropped(stem), `${stem}: ${gaps} missing, ${dropped(stem)} dropped`);
      else if (stem === "imu_sensor") assert.equal(gaps, 0n, `${stem}: no gap`);
    }
  });
}
