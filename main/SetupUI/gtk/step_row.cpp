#include "SetupUI/gtk/step_row.h"

#include "core/texts.h"

#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/spinner.h>

namespace {

struct Appearance {
    char const* icon;
    char const* tint;   ///< CSS class of the mark
    Texts::Text spoken; ///< what a screen reader says for the mark
};

Appearance appearanceOf(StepStatus status) {
    switch (status) {
    case StepStatus::waiting:
        return {"radio-symbolic", "mark-waiting", Texts::markWaiting};
    case StepStatus::working:
        return {"", "", Texts::markWorking};
    case StepStatus::done:
        return {"emblem-default-symbolic", "success", Texts::markDone};
    case StepStatus::needsYou:
        return {"emblem-important-symbolic", "warning", Texts::markNeedsYou};
    case StepStatus::failed:
        return {"edit-delete-symbolic", "error", Texts::markFailed};
    }
    return {"", "", Texts::markWaiting};
}

/// The accessible name a screen reader reads for `widget`; without one,
/// GTK names an image or a spinner after its type.
void speak(Gtk::Widget& widget, char const* text) {
    gtk_accessible_update_property(GTK_ACCESSIBLE(widget.gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   text, -1);
}

} // namespace

struct StepRow::Impl {
    Gtk::Box markBox{Gtk::Orientation::VERTICAL};
    Gtk::Image mark;
    Gtk::Spinner spinner;
    Gtk::Box column{Gtk::Orientation::VERTICAL, 3};
    Gtk::Label title;
    Gtk::Label detail;
    Gtk::Box extra{Gtk::Orientation::HORIZONTAL, 8};
    Gtk::Button button;
    sigc::connection clicked;
    std::string tint;
};

StepRow::StepRow(std::string const& title) : impl_(std::make_unique<Impl>()) {
    // A grid, not a horizontal box: a box asks its children for their width
    // at a given height, and a wrapping label answers that by laying its text
    // out a dozen times over. That was most of what the window's first frame
    // cost beyond GTK's own start.
    set_column_spacing(12);
    auto& d = *impl_;
    d.markBox.set_size_request(22, 22);
    d.markBox.set_valign(Gtk::Align::START);
    for (Gtk::Widget* w :
         {static_cast<Gtk::Widget*>(&d.mark), static_cast<Gtk::Widget*>(&d.spinner)}) {
        w->set_halign(Gtk::Align::CENTER);
        w->set_valign(Gtk::Align::START);
        w->set_margin_top(1);
        d.markBox.append(*w);
    }
    d.mark.set_pixel_size(18);
    d.spinner.set_size_request(16, 16);
    d.spinner.set_visible(false);
    speak(d.spinner, appearanceOf(StepStatus::working).spoken());

    d.title.set_text(title);
    d.title.set_xalign(0);
    d.title.add_css_class("step-title");
    d.detail.set_xalign(0);
    d.detail.set_wrap(true);
    d.detail.set_wrap_mode(Pango::WrapMode::WORD_CHAR);
    d.detail.set_max_width_chars(41);
    // GTK finds a wrapping label's narrowest width by laying its text out at
    // its width in characters, or at no width at all: a line per character
    // here, each shaping the rest of the text again. Ten characters are less
    // than any step's title above takes, so the row keeps its sizes.
    d.detail.set_width_chars(10);
    d.detail.add_css_class("step-detail");
    d.detail.add_css_class("dim-label");
    d.extra.set_visible(false);
    d.column.append(d.title);
    d.column.append(d.detail);
    d.column.append(d.extra);
    d.column.set_hexpand(true);

    d.button.set_valign(Gtk::Align::START);
    d.button.set_hexpand(false);
    d.button.set_visible(false);
    d.clicked = d.button.signal_clicked().connect([this] {
        if (action) {
            action();
        }
    });

    attach(d.markBox, 0, 0);
    attach(d.column, 1, 0);
    attach(d.button, 2, 0);
}

StepRow::~StepRow() {
    impl_->clicked.disconnect();
}

void StepRow::show(Status status, std::string const& detail,
                   std::optional<std::string> const& button, bool warning) {
    auto& d = *impl_;
    auto const look = appearanceOf(status);
    bool const working = status == Status::working;
    d.spinner.set_visible(working);
    d.spinner.set_spinning(working);
    d.mark.set_visible(!working);
    if (!working) {
        d.mark.set_from_icon_name(look.icon);
        if (!d.tint.empty()) {
            d.mark.remove_css_class(d.tint);
        }
        d.tint = look.tint;
        d.mark.add_css_class(d.tint);
        speak(d.mark, look.spoken());
    }

    d.detail.set_text(detail);
    bool const red = status == Status::failed || warning;
    if (red) {
        d.detail.remove_css_class("dim-label");
        d.detail.add_css_class("error");
    } else {
        d.detail.remove_css_class("error");
        d.detail.add_css_class("dim-label");
    }
    // An empty detail would still take a line's height.
    d.detail.set_visible(!detail.empty());

    d.button.set_visible(button.has_value());
    if (button) {
        d.button.set_label(*button);
    }
}

Gtk::Button& StepRow::button() {
    return impl_->button;
}

Gtk::Box& StepRow::extra() {
    return impl_->extra;
}
