// The streams a recording can hold: the library's readers, the table of
// readable streams in qz_streams.h, R(getter, stream stem, Record, COPY|REF):
// qz_get_<getter> and the queue's qz_pop_<getter> fill Record of qzlib.h. A
// recording keeps each stream's reference record when there is one (the
// bytes go to the payload), otherwise the copy record; a new reader is
// recorded and played with no change here (a record of a new shape needs its
// storage in qzrec_records.h and its decoder in the simulator's playback).
#ifndef QZREC_STREAMS_H
#define QZREC_STREAMS_H

#include "qz_streams.h"

#define QZREC_READER_TABLE(R) QZ_READER_TABLE(R)

#endif  // QZREC_STREAMS_H
