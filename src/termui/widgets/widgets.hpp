#pragma once
// The widget set in one include.
#include "termui/widgets/button.hpp"
#include "termui/widgets/containers.hpp"
#include "termui/widgets/input.hpp"
#include "termui/widgets/radio_set.hpp"
#include "termui/widgets/scroll_view.hpp"
#include "termui/widgets/static.hpp"
#include "termui/widgets/text_area.hpp"
