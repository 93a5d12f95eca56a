#pragma once

#include "SetupUI/drawing.h"

#include <functional>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/grid.h>
#include <memory>
#include <optional>
#include <string>

/// One step of the setup window: a status mark (a spinner while working), a
/// bold title, a wrapping detail, an optional button and an extra area under
/// the detail. It shows what it is told and reports clicks of its button.
class StepRow : public Gtk::Grid {
  public:
    using Status = StepStatus;

    explicit StepRow(std::string const& title);
    ~StepRow() override;
    StepRow(StepRow const&) = delete;
    StepRow& operator=(StepRow const&) = delete;

    /// An absent button title hides the button and leaves its title as it was.
    void show(Status status, std::string const& detail, std::optional<std::string> const& button,
              bool warning);
    void show(RowDrawing const& drawing) {
        show(drawing.status, drawing.detail, drawing.button, drawing.warning);
    }

    Gtk::Button& button();
    /// A horizontal box under the detail, hidden at first; the owner fills
    /// it and shows or hides it.
    Gtk::Box& extra();

    /// Runs once for each click of the button.
    std::function<void()> action;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
