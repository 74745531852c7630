#pragma once
// The quorvel.observability package entry: get_recorder() and the recorder
// types, reachable as quorvel::observability::get_recorder().
#include "quorvel/observability/recorder.hpp"
