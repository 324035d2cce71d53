/*
 * Preprocessed (never compiled) by generate.cmake: one line per stream and
 * per camera setting, which the script turns into the binding's C# tables.
 */
#include "qz_streams.h"

#define CS_STREAM(stem, ENUM, name, start) @STREAM stem|name|start
#define CS_SETTING(name, ENUM, camera, type, value) @SETTING name|camera|type|value
#define CS_READER(getter, stem, Record, kind) @READER get_##getter|stem|Record
#define CS_POP(getter, stem, Record, kind) @POP pop_##getter|stem|Record

QZ_STREAM_TABLE(CS_STREAM)
QZ_SETTING_TABLE(CS_SETTING)
QZ_READER_TABLE(CS_READER)
QZ_READER_TABLE(CS_POP)
