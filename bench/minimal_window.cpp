// The yardstick for the setup window's start: the least a gtkmm 4 application
// does to show a window. With OV_FIRST_FRAME=exit it ends after its first
// frame, as the setup does, so both are timed alike from outside.

#include <cstdio>
#include <cstdlib>
#include <gdkmm/frameclock.h>
#include <gtkmm/application.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>

namespace {

void afterPaint(GdkFrameClock*, gpointer) {
    std::puts("minimal: first frame");
    std::fflush(stdout);
    std::_Exit(0);
}

} // namespace

int main(int argc, char** argv) {
    auto app = Gtk::Application::create("org.orlavisto.bench.minimal");
    Gtk::Window* shown = nullptr;
    app->signal_activate().connect([&] {
        shown = new Gtk::Window;
        shown->set_title("Minimal");
        shown->set_child(*Gtk::make_managed<Gtk::Label>("A minimal window."));
        shown->signal_realize().connect([&] {
            g_signal_connect(shown->get_frame_clock()->gobj(), "after-paint",
                             G_CALLBACK(afterPaint), nullptr);
        });
        app->add_window(*shown);
        shown->present();
    });
    return app->run(argc, argv);
}
