// ferro_drag_source: a window for the window's tests that drags the files
// named on its command line, as a file manager drags them (a list of files,
// offered to the drop as text/uri-list among others). The whole window is
// the handle. Runs until it is closed or sent SIGTERM.
//
//   ferro_drag_source FILE...

#include <gtk/gtk.h>

#include <cstdio>

namespace {

GdkContentProvider* onPrepare(GtkDragSource*, double, double, gpointer files) {
  GdkFileList* list = gdk_file_list_new_from_list(static_cast<GSList*>(files));
  GdkContentProvider* provider = gdk_content_provider_new_typed(GDK_TYPE_FILE_LIST, list);
  g_boxed_free(GDK_TYPE_FILE_LIST, list);
  return provider;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ferro_drag_source FILE...\n");
    return 2;
  }
  gtk_init();
  GSList* files = nullptr;
  for (int i = argc - 1; i >= 1; --i) files = g_slist_prepend(files, g_file_new_for_commandline_arg(argv[i]));

  GtkWidget* window = gtk_window_new();
  gtk_window_set_title(GTK_WINDOW(window), "drag source");
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 200);
  GtkWidget* handle = gtk_label_new("drag the files from here");
  GtkDragSource* source = gtk_drag_source_new();
  gtk_drag_source_set_actions(source, GDK_ACTION_COPY);
  g_signal_connect(source, "prepare", G_CALLBACK(onPrepare), files);
  gtk_widget_add_controller(handle, GTK_EVENT_CONTROLLER(source));
  gtk_window_set_child(GTK_WINDOW(window), handle);
  gtk_window_present(GTK_WINDOW(window));
  std::printf("ready\n");
  std::fflush(stdout);

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_signal_connect_swapped(window, "destroy", G_CALLBACK(g_main_loop_quit), loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  g_slist_free_full(files, g_object_unref);
  return 0;
}
