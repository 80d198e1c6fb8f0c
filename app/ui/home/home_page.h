#pragma once

#include "ui/home/home_page_state.h"

#include <memory>

namespace quorvix {

// The home screen as the application creates it: what it is given, and its state.
struct HomePage {
    HomeServices services;

    std::unique_ptr<HomePageState> createState() const { return std::make_unique<HomePageState>(services); }
};

} // namespace quorvix
