/*
 * Shows GTK's modal folder dialog and returns the chosen path, an empty choice on cancel, or an
 * error text when GTK cannot start.
 */
#include "gui/folder_chooser.h"

#include <gtk/gtk.h>

namespace kest {

namespace {

// The dialog is gone only once GTK has handled its pending events.
void drain_gtk_events() {
    while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace

FolderChoice choose_folder(const std::string& start) {
    // Initialised on the first call only; a failure is remembered, so later calls return the same
    // error without trying again.
    static const bool gtk_ready = gtk_init_check(nullptr, nullptr);
    if (!gtk_ready) return {std::nullopt, "GTK cannot open the display"};
    GtkWidget* dialog =
        gtk_file_chooser_dialog_new("Select Output Directory", nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                    "_Cancel", GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start.c_str());
    FolderChoice chosen;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        if (char* folder = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            chosen.folder = folder;
            // The returned string belongs to the caller; `chosen.folder` already holds its own
            // copy.
            g_free(folder);
        }
    }
    gtk_widget_destroy(dialog);
    drain_gtk_events();
    return chosen;
}

}  // namespace kest
