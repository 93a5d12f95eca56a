#include "SetupUI/gtk/setup_window.h"

#include "SetupUI/gtk/color_scheme.h"
#include "SetupUI/gtk/main_queue.h"
#include "SetupUI/gtk/step_row.h"
#include "SetupUI/setup_app.h"
#include "SetupUI/setup_world.h"
#include "core/arguments.h"
#include "core/bundle.h"
#include "core/paths.h"
#include "core/role.h"
#include "core/texts.h"
#include "core/translation.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <gdkmm/frameclock.h>
#include <giomm/dbusconnection.h>
#include <giomm/file.h>
#include <giomm/filemonitor.h>
#include <giomm/init.h>
#include <giomm/menu.h>
#include <giomm/simpleactiongroup.h>
#include <glibmm/main.h>
#include <glibmm/miscutils.h>
#include <gtkmm/application.h>
#include <gtkmm/applicationwindow.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/entry.h>
#include <gtkmm/grid.h>
#include <gtkmm/headerbar.h>
#include <gtkmm/icontheme.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/menubutton.h>
#include <gtkmm/messagedialog.h>
#include <gtkmm/separator.h>
#include <gtkmm/settings.h>
#include <gtkmm/stylecontext.h>
#include <thread>

namespace {

constexpr unsigned PollInterval = 2000; // milliseconds
// A burst of changes (a chatty agent's log) makes one gather per interval.
constexpr unsigned ChangeCoalescing = 50; // milliseconds
constexpr int ContentWidth = 540 - 56;
// Each failed hand-over is a window that left meanwhile; a few cover any
// number of launches and closes racing each other.
constexpr int HandOverAttempts = 5;
constexpr auto HandOverPause = std::chrono::milliseconds(100);

// GTK's default theme tints nothing; these are the window's own colours and
// fonts (points of the original layout become pixels).
constexpr char const* Style = R"css(
.heading { font-size: 20px; font-weight: bold; }
.subheading { font-size: 13px; }
.step-title { font-size: 14px; font-weight: 600; }
.step-detail { font-size: 12.5px; }
.summary { font-size: 13px; font-weight: 500; }
.code { font-family: monospace; font-size: 14px; font-weight: 500; }
.success { color: @ov_green; }
.warning { color: @ov_orange; }
.error { color: @ov_red; }
.mark-waiting { opacity: 0.35; }
.link-button { color: @ov_blue; }
)css";
// The tints in the theme's light and dark variants (GTK 4.8's CSS cannot
// tell them apart): text at least 4.5 times as bright as the window behind
// it, or as dark, and marks at least 3 times.
constexpr char const* LightTints = R"css(
@define-color ov_green #1c7a4d;
@define-color ov_orange #e66100;
@define-color ov_red #c01c28;
@define-color ov_blue #1a5fb4;
)css";
constexpr char const* DarkTints = R"css(
@define-color ov_green #57e389;
@define-color ov_orange #ffa348;
@define-color ov_red #ff7b63;
@define-color ov_blue #78aeed;
)css";

char const* const IconName = "com.orlavisto.app";

/// Whether the title bar shows the window's icon: where the desktop's button
/// layout names it ("icon:minimize,close").
bool titleBarShowsIcon() {
    auto const settings = Gtk::Settings::get_default();
    if (!settings) {
        return false;
    }
    std::string const layout = settings->property_gtk_decoration_layout().get_value();
    std::size_t start = 0;
    while (start <= layout.size()) {
        std::size_t const end = std::min(layout.find_first_of(":,", start), layout.size());
        if (layout.compare(start, end - start, "icon") == 0) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

/// The window and everything on it; it is the controller's view.
class Window : public Gtk::ApplicationWindow, public SetupApp::View {
  public:
    explicit Window(Glib::RefPtr<Gtk::Application> const& app);
    ~Window() override;

    void draw(Drawing const& drawing) override;
    void showProgress(std::string const& text) override {
        installRow_.show(StepStatus::working, text, std::nullopt, false);
        drawn_.reset(); // the install row no longer shows the last drawing
    }
    void clearCode() override {
        if (codeField_) {
            codeField_->set_text("");
        }
    }
    void removing() override;
    void removed(std::string const& sentence) override;
    void notRemoved(std::string const& sentence) override;

    /// The start-up order: restart after an update, first drawing, install
    /// or poll, the timer.
    void begin();

    /// Where the keyboard is when the code entry appears or goes: in the
    /// field with Link as the default, or nowhere at all. GTK would otherwise
    /// hand the focus to the next button, which may be "Remove OrlaVisto…".
    void placeFocus(bool codeEntry);
    bool codeEntryShown() { return linkRow_.extra().get_visible(); }

  private:
    void build();
    /// The code field, Link and "Where is my code?", the first time the
    /// field shows: a window opened once linked never needs them.
    void buildCodeEntry();
    /// The title and the primary menu, as GNOME and KDE apps carry them:
    /// a menu bar would take the keyboard as soon as the pointer rested on
    /// it, and the code typed would go into the menu.
    void buildHeaderBar();
    /// Gathers as soon as the helper writes its status or the agent its
    /// log, rather than at the next poll.
    void watchFiles();
    void confirmRemoval();
    /// The window's icon, for the window manager and the dialogs.
    void showIcon();
    /// Once, right after the window's first frame: what waits for it, and
    /// the benchmarks' mark.
    static void afterPaint(GdkFrameClock* clock, gpointer window);

    Glib::RefPtr<Gtk::Application> app_;
    MainQueue queue_;
    SetupApp controller_;

    Gtk::Box stack_{Gtk::Orientation::VERTICAL, 16};
    StepRow installRow_{Texts::installTitle()};
    StepRow linkRow_{Texts::linkTitle()};
    StepRow screenRow_{Texts::screenTitle()};
    StepRow inputRow_{Texts::inputTitle()};
    Gtk::Entry* codeField_ = nullptr;
    Gtk::Button* linkButton_ = nullptr;
    Gtk::Label summary_;
    Gtk::Button startButton_{Texts::startButton()};
    Gtk::Button removeButton_{Texts::removeButton()};
    Gtk::Button doneButton_{Texts::doneButton()};
    // Two, so that the question is not destroyed while its own response
    // signal runs: the notice comes from inside that handler.
    std::unique_ptr<Gtk::MessageDialog> question_;
    std::unique_ptr<Gtk::MessageDialog> notice_;
    /// What the widgets show, so that the 2-second poll leaves them alone
    /// while nothing changes.
    std::optional<Drawing> drawn_;
    bool markFirstFrame_ = false;
    bool exitAfterFirstFrame_ = false;
    bool iconShown_ = false;
    std::vector<Glib::RefPtr<Gio::FileMonitor>> monitors_;
    sigc::connection changeTimer_;
    std::vector<sigc::connection> connections_;
};

Window::Window(Glib::RefPtr<Gtk::Application> const& app)
    : app_(app), controller_(SetupWorld::system(queue_.poster()), *this) {
    set_title(Texts::windowTitle());
    set_resizable(false);
    // Only a title bar laid out with the icon shows it. Otherwise it is for
    // the window manager and the dialogs, after the first frame: GTK renders
    // it once more, at another size, for the window manager on realizing.
    if (titleBarShowsIcon()) {
        showIcon();
    }
    buildHeaderBar();
    build();
    if (char const* mode = std::getenv("OV_FIRST_FRAME")) {
        // Benchmarks time launch to first frame: say when it is there and,
        // when asked, end at once.
        markFirstFrame_ = true;
        exitAfterFirstFrame_ = std::string_view(mode) == "exit";
    }
    connections_.push_back(signal_realize().connect([this] {
        g_signal_connect(get_frame_clock()->gobj(), "after-paint", G_CALLBACK(&Window::afterPaint),
                         this);
    }));
}

void Window::showIcon() {
    iconShown_ = true;
    Gtk::Window::set_default_icon_name(IconName);
    set_icon_name(IconName);
}

void Window::afterPaint(GdkFrameClock* clock, gpointer data) {
    g_signal_handlers_disconnect_by_func(clock, reinterpret_cast<gpointer>(&Window::afterPaint),
                                         data);
    auto* window = static_cast<Window*>(data);
    if (!window->iconShown_) {
        window->connections_.push_back(Glib::signal_idle().connect([window] {
            window->showIcon();
            return false;
        }));
    }
    if (window->markFirstFrame_) {
        std::fputs("OrlaVisto: first frame\n", stdout);
        std::fflush(stdout);
        if (window->exitAfterFirstFrame_) {
            std::_Exit(0);
        }
    }
}

Window::~Window() {
    changeTimer_.disconnect();
    for (auto& connection : connections_) {
        connection.disconnect();
    }
}

void Window::watchFiles() {
    for (auto const& path : {Paths::status(), Paths::log()}) {
        try {
            auto monitor = Gio::File::create_for_path(path)->monitor_file();
            connections_.push_back(monitor->signal_changed().connect([this](auto const&...) {
                if (!changeTimer_.connected()) {
                    changeTimer_ = Glib::signal_timeout().connect(
                        [this] {
                            controller_.changed();
                            return false;
                        },
                        ChangeCoalescing);
                }
            }));
            monitors_.push_back(std::move(monitor));
        } catch (Glib::Error const&) {
            // No monitor here: the 2-second poll still sees every change.
        }
    }
}

void Window::build() {
    // A grid for the wrapping subheading's sake, as in StepRow.
    auto* header = Gtk::make_managed<Gtk::Grid>();
    header->set_column_spacing(14);
    auto* icon = Gtk::make_managed<Gtk::Image>();
    icon->set_from_icon_name(IconName);
    icon->set_pixel_size(56);
    gtk_accessible_update_property(GTK_ACCESSIBLE(icon->gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   "OrlaVisto", -1);
    icon->set_valign(Gtk::Align::CENTER);
    // Centred beside the icon. GTK centres a box by asking how narrow it could
    // be at its height; a box of labels would ask the wrapping subheading,
    // which lays its text out a dozen times over to answer, where a grid
    // answers from the widths alone. The grid stays inside a box, which gives
    // no baseline: a grid would line its heading up with the icon's baseline.
    // The labels take the whole width, without widening the header's column.
    auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL);
    texts->set_valign(Gtk::Align::CENTER);
    texts->set_hexpand(false);
    auto* lines = Gtk::make_managed<Gtk::Grid>();
    lines->set_row_spacing(4);
    texts->append(*lines);
    auto* heading = Gtk::make_managed<Gtk::Label>(Texts::heading());
    heading->add_css_class("heading");
    heading->set_xalign(0);
    heading->set_hexpand(true);
    auto* subheading = Gtk::make_managed<Gtk::Label>(Texts::subheading());
    subheading->add_css_class("subheading");
    subheading->add_css_class("dim-label");
    subheading->set_xalign(0);
    subheading->set_wrap(true);
    subheading->set_max_width_chars(50);
    subheading->set_hexpand(true);
    lines->attach(*heading, 0, 0);
    lines->attach(*subheading, 0, 1);
    header->attach(*icon, 0, 0);
    header->attach(*texts, 1, 0);

    installRow_.action = [this] { controller_.startInstall(); };
    linkRow_.action = [this] { controller_.changeCode(); };
    screenRow_.action = [this] { controller_.screenAction(); };
    inputRow_.action = [this] { controller_.inputAction(); };

    summary_.add_css_class("summary");
    summary_.set_xalign(0);
    summary_.set_wrap(true);
    summary_.set_max_width_chars(58);

    auto* footer = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    removeButton_.set_has_frame(false);
    auto* spacer = Gtk::make_managed<Gtk::Box>();
    spacer->set_hexpand(true);
    startButton_.set_visible(false);
    footer->append(removeButton_);
    footer->append(*spacer);
    footer->append(startButton_);
    footer->append(doneButton_);
    connections_.push_back(removeButton_.signal_clicked().connect([this] { confirmRemoval(); }));
    connections_.push_back(startButton_.signal_clicked().connect([this] { controller_.start(); }));
    connections_.push_back(doneButton_.signal_clicked().connect([this] { app_->quit(); }));

    stack_.set_margin_top(24);
    stack_.set_margin_start(28);
    stack_.set_margin_bottom(20);
    stack_.set_margin_end(28);
    stack_.set_size_request(ContentWidth, -1);
    stack_.append(*header);
    stack_.append(*Gtk::make_managed<Gtk::Separator>());
    for (StepRow* row : {&installRow_, &linkRow_, &screenRow_, &inputRow_}) {
        stack_.append(*row);
    }
    stack_.append(*Gtk::make_managed<Gtk::Separator>());
    stack_.append(summary_);
    stack_.append(*footer);
    set_child(stack_);
}

void Window::buildCodeEntry() {
    // The code entry lives in the link row's extra area.
    codeField_ = Gtk::make_managed<Gtk::Entry>();
    codeField_->set_placeholder_text(Texts::codePlaceholder());
    codeField_->add_css_class("code");
    codeField_->set_size_request(130, -1);
    codeField_->set_width_chars(10);
    gtk_accessible_update_property(GTK_ACCESSIBLE(codeField_->gobj()),
                                   GTK_ACCESSIBLE_PROPERTY_LABEL, Texts::codeFieldName(), -1);
    // Return in the field presses Link, the window's default while it shows.
    codeField_->set_activates_default(true);
    linkButton_ = Gtk::make_managed<Gtk::Button>(Texts::linkButton());
    auto* whereButton = Gtk::make_managed<Gtk::Button>(Texts::whereIsMyCode());
    whereButton->set_has_frame(false);
    whereButton->add_css_class("link-button");
    auto& extra = linkRow_.extra();
    extra.append(*codeField_);
    extra.append(*linkButton_);
    extra.append(*whereButton);
    connections_.push_back(linkButton_->signal_clicked().connect(
        [this] { controller_.link(codeField_->get_text()); }));
    connections_.push_back(
        whereButton->signal_clicked().connect([this] { controller_.openAccountPage(); }));
}

void Window::buildHeaderBar() {
    // Cut, copy, paste and select all stay with the code field: its own
    // context menu and keys.
    auto menu = Gio::Menu::create();
    menu->append(Texts::quitItem(), "app.quit");
    auto* menuButton = Gtk::make_managed<Gtk::MenuButton>();
    menuButton->set_icon_name("open-menu-symbolic");
    // The menu's popover is built when it first opens, not before the
    // window's first frame, which never shows it.
    menuButton->set_create_popup_func([menuButton, menu] {
        if (!menuButton->get_popover()) {
            menuButton->set_menu_model(menu);
        }
    });
    menuButton->set_primary(true); // F10 opens it
    menuButton->set_tooltip_text(Texts::mainMenu());
    gtk_accessible_update_property(GTK_ACCESSIBLE(menuButton->gobj()),
                                   GTK_ACCESSIBLE_PROPERTY_LABEL, Texts::mainMenu(), -1);
    auto* bar = Gtk::make_managed<Gtk::HeaderBar>();
    bar->pack_end(*menuButton);
    set_titlebar(*bar);
}

void Window::draw(Drawing const& drawing) {
    if (drawn_ == drawing) {
        return;
    }
    bool const entryChanged = linkRow_.extra().get_visible() != drawing.codeEntry;
    if (drawing.codeEntry && !codeField_) {
        buildCodeEntry();
    }
    drawn_ = drawing;
    installRow_.show(drawing.install);
    // The focus leaves the entry before it hides: GTK would move a focus
    // left inside it to the next button.
    if (entryChanged && !drawing.codeEntry) {
        placeFocus(false);
    }
    linkRow_.extra().set_visible(drawing.codeEntry);
    if (entryChanged && drawing.codeEntry) {
        placeFocus(true);
    }
    linkRow_.show(drawing.link);
    screenRow_.show(drawing.screen);
    inputRow_.show(drawing.input);
    summary_.set_text(drawing.summary);
    summary_.set_visible(!drawing.summary.empty());
    if (drawing.summaryGreen) {
        summary_.add_css_class("success");
    } else {
        summary_.remove_css_class("success");
    }
    startButton_.set_visible(drawing.startShown);
    removeButton_.set_visible(drawing.removeShown);
    // Not resizable: the window takes its content's size whenever that
    // changes, growing downwards with its top-left corner where it was.
}

void Window::placeFocus(bool codeEntry) {
    if (codeEntry) {
        set_default_widget(*linkButton_);
        codeField_->grab_focus();
    } else {
        unset_default_widget();
        unset_focus();
    }
}

void Window::begin() {
    auto const& arguments = Arguments::list();
    if (auto const sentence = SetupWorld::notUpdated(arguments)) {
        controller_.notUpdated(*sentence);
    }
    controller_.begin(std::find(arguments.begin(), arguments.end(), "--ov-updated") !=
                      arguments.end());
    watchFiles();
    connections_.push_back(Glib::signal_timeout().connect(
        [this] {
            controller_.poll();
            return true;
        },
        PollInterval));
    // A removal cut short leaves the product half-deleted: the window, and
    // with it the process, stays until the removal has ended.
    connections_.push_back(
        signal_close_request().connect([this] { return controller_.removalUnderWay(); }, false));
}

/// A modal dialog with its buttons, in order, the last the default. The
/// buttons take plain labels: GTK 4.8 names a dialog's own mnemonic buttons
/// twice over for screen readers ("Cancel Cancel").
std::unique_ptr<Gtk::MessageDialog>
dialog(Gtk::Window& parent, std::string const& message, std::string const& detail,
       std::vector<std::pair<char const*, int>> const& buttons) {
    auto made = std::make_unique<Gtk::MessageDialog>(
        parent, message, false, Gtk::MessageType::QUESTION, Gtk::ButtonsType::NONE, true);
    if (!detail.empty()) {
        made->set_secondary_text(detail);
    }
    for (auto const& [title, response] : buttons) {
        auto* button = Gtk::make_managed<Gtk::Button>(title);
        if (response == Gtk::ResponseType::ACCEPT) {
            button->add_css_class("destructive-action");
        }
        made->add_action_widget(*button, response);
    }
    made->set_default_response(buttons.back().second);
    return made;
}

void Window::confirmRemoval() {
    // Cancel is the default and has the focus: removal takes a click, or a
    // Tab to Remove and then Return. Escape answers Cancel too.
    question_ = dialog(*this, Texts::removeQuestion(), Texts::removeExplanation(),
                       {{Texts::removeConfirm(), Gtk::ResponseType::ACCEPT},
                        {Texts::cancel(), Gtk::ResponseType::CANCEL}});
    question_->signal_response().connect([this](int response) {
        question_->hide();
        if (response == Gtk::ResponseType::ACCEPT) {
            controller_.remove();
        }
    });
    question_->show();
}

void Window::removing() {
    // The window keeps drawing while the service manager is asked to stop
    // the job; nothing on it can be used meanwhile.
    stack_.set_sensitive(false);
    installRow_.show(StepStatus::working, Texts::removing(), std::nullopt, false);
    drawn_.reset();
}

void Window::removed(std::string const& sentence) {
    notice_ = dialog(*this, sentence, "", {{Texts::ok(), Gtk::ResponseType::OK}});
    notice_->signal_response().connect([this](int) { app_->quit(); });
    notice_->show();
}

void Window::notRemoved(std::string const& sentence) {
    stack_.set_sensitive(true);
    drawn_.reset(); // the install row still says "Removing OrlaVisto…"
    notice_ = dialog(*this, sentence, "", {{Texts::ok(), Gtk::ResponseType::OK}});
    notice_->signal_response().connect([this](int) { notice_->hide(); });
    notice_->show();
}

/// The application icon ships in the bundle, not in a system theme. GTK
/// starts reading the icon theme on a thread of its own during start-up; a
/// folder added once that reading has ended makes GTK read the whole theme
/// again, on the main thread, before the first frame: a tenth of the
/// window's start. Hence this first, before the colour scheme's lookup, and
/// with the folder found beforehand: nothing in between waits on the system.
void addIconFolder(std::string const& folder) {
    Gtk::IconTheme::get_for_display(Gdk::Display::get_default())->add_search_path(folder);
}

void loadStyle() {
    auto provider = Gtk::CssProvider::create();
    Gtk::StyleContext::add_provider_for_display(Gdk::Display::get_default(), provider,
                                                GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    ColorScheme::follow([provider](bool dark) {
        provider->load_from_data(std::string(dark ? DarkTints : LightTints) + Style);
    });
}

void addActions(Glib::RefPtr<Gtk::Application> const& app) {
    // As the window's close button: a removal under way keeps it open.
    app->add_action("quit", [app] {
        for (auto* window : app->get_windows()) {
            window->close();
        }
    });
    app->set_accel_for_action("app.quit", "<Primary>q");
}

/// Whether another process owns the application's name on `bus`.
bool nameOwned(Glib::RefPtr<Gio::DBus::Connection> const& bus) {
    auto const reply = bus->call_sync(
        "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        Glib::VariantContainerBase::create_tuple(Glib::Variant<Glib::ustring>::create(Role::appID)),
        "org.freedesktop.DBus");
    Glib::Variant<bool> owned;
    reply.get_child(owned, 0);
    return owned.get();
}

/// Whether another process owns the application's name on the session bus.
bool anotherInstance() {
    try {
        return nameOwned(Gio::DBus::Connection::get_sync(Gio::DBus::BusType::SESSION));
    } catch (Glib::Error const&) {
        return false; // no session bus: no other instance to find
    }
}

/// GApplication's object path: its identifier with dots as slashes.
std::string applicationPath() {
    std::string path = std::string("/") + Role::appID;
    std::replace(path.begin(), path.end(), '.', '/');
    return path;
}

/// Hands this launch to the window open on the session bus and waits for its
/// answer, which GApplication does not: it throws when that window left
/// before it answered.
void activateOther() {
    auto bus = Gio::DBus::Connection::get_sync(Gio::DBus::BusType::SESSION);
    // What lets that window come to the front when the desktop started us.
    GVariantBuilder data;
    g_variant_builder_init(&data, G_VARIANT_TYPE_VARDICT);
    for (auto const& [key, variable] : {std::pair{"desktop-startup-id", "DESKTOP_STARTUP_ID"},
                                        std::pair{"activation-token", "XDG_ACTIVATION_TOKEN"}}) {
        if (char const* value = std::getenv(variable); value != nullptr && *value != '\0') {
            g_variant_builder_add(&data, "{sv}", key, g_variant_new_string(value));
        }
    }
    Glib::VariantContainerBase const activate(g_variant_ref_sink(g_variant_new("(a{sv})", &data)),
                                              false);
    bus->call_sync(applicationPath(), "org.freedesktop.Application", "Activate", activate,
                   Role::appID);
}

/// Asks the window that is open on the session bus to quit, as its Quit menu
/// item does, and waits for it to go. This copy has just replaced the one
/// that window runs from, or could not and restarts it to say why; the copy
/// started next needs the name it holds. A window that does not go in time
/// stays, and says that it was updated.
void closeOtherWindow() {
    constexpr auto Patience = std::chrono::seconds(10);
    constexpr auto Pause = std::chrono::milliseconds(50);
    try {
        auto bus = Gio::DBus::Connection::get_sync(Gio::DBus::BusType::SESSION);
        if (!nameOwned(bus)) {
            return;
        }
        Glib::VariantContainerBase const quit(
            g_variant_ref_sink(g_variant_new_parsed("('quit', @av [], @a{sv} {})")), false);
        bus->call_sync(applicationPath(), "org.freedesktop.Application", "ActivateAction", quit,
                       Role::appID, 5000);
        auto const deadline = std::chrono::steady_clock::now() + Patience;
        while (nameOwned(bus) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(Pause);
        }
    } catch (Glib::Error const&) {
        // Gone meanwhile, or no bus: the copy starts, and hands over to any
        // window still open, which says that it was updated.
    }
}

} // namespace

namespace SetupWindow {

int run(int argc, char** argv) {
    (void)argc;
    // GTK would only warn and end the application with status 0; and before
    // anything moves or starts a copy that could not open it either.
    if (!gtk_init_check()) {
        std::fprintf(stderr, "%s\n", Texts::displayUnusable());
        return 1;
    }
    // GTK mirrors the window for a language its own catalogue writes from
    // right to left, even where ours has no translation and every sentence
    // stays English: the layout follows the language the sentences are in.
    gtk_widget_set_default_direction(Translation::rightToLeft() ? GTK_TEXT_DIR_RTL
                                                                : GTK_TEXT_DIR_LTR);
    // The move comes before this process takes the bus name, which would
    // otherwise stay taken until the process ends, under the moved copy's
    // feet. A copy already open takes over when this one is no newer than
    // the copy in place (this process then only hands the activation to it);
    // when this one replaces that copy, its window quits first, so that the
    // update opens rather than vanishing into the old window.
    Gio::init(); // before the application object, which would do it later
    SetupWorld::moveToApplicationsIfNeeded(anotherInstance(), closeOtherWindow);
    // The desktop groups the window under its entry by this name.
    Glib::set_prgname(Role::appID);
    // Unique on the session bus under the bundle's identifier: a second
    // launch hands over to the first, which presents its window. A window
    // that is closing (Done, then the app opened again at once) can leave
    // between the look and the hand-over; this launch then looks again and,
    // with the name free, becomes the window itself.
    Glib::RefPtr<Gtk::Application> app;
    std::unique_ptr<Window> window;
    auto const icons = Bundle::path() + "/Contents/Resources/icons";
    for (int attempt = 1;; ++attempt) {
        app = Gtk::Application::create(Role::appID);
        app->signal_startup().connect([&] {
            addIconFolder(icons);
            loadStyle();
            addActions(app);
        });
        app->signal_activate().connect([&] {
            if (window) {
                window->present();
                return;
            }
            window = std::make_unique<Window>(app);
            app->add_window(*window);
            window->begin();
            window->present();
            // GTK gave the focus to the first button it found on showing the
            // window; it belongs in the code field, or nowhere.
            window->placeFocus(window->codeEntryShown());
        });
        std::string failure = "the session bus refused the application's name";
        bool hung = false;
        try {
            if (app->register_application() && !app->is_remote()) {
                break;
            }
            if (app->is_registered()) {
                activateOther();
                std::fflush(nullptr);
                std::_Exit(0);
            }
        } catch (Glib::Error const& error) {
            failure = error.what();
            // A window that is there but does not answer is not leaving:
            // asking it again would only wait as long again.
            hung = error.domain() == G_IO_ERROR && error.code() == G_IO_ERROR_TIMED_OUT;
        }
        if (hung || attempt == HandOverAttempts) {
            std::fprintf(stderr, "OrlaVisto: could not open the window: %s\n", failure.c_str());
            std::fflush(nullptr);
            std::_Exit(1);
        }
        std::this_thread::sleep_for(HandOverPause);
    }
    // Our own arguments (--ov-updated) are not files for GApplication to open.
    char* programOnly[] = {argv[0], nullptr};
    int const status = app->run(1, programOnly);
    // Ended at once, without destructors: an install, a lookup or a gather
    // may still run on its own thread, using what they would take away. What
    // such work leaves half-done on disk, the next run clears.
    std::fflush(nullptr);
    std::_Exit(status);
}

} // namespace SetupWindow
