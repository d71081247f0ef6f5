#include "counter/counter.h"

void attach_to_gtkconv(PidginConversation *, gpointer) {}
void detach_from_gtkconv(PidginConversation *, gpointer) {}
void attach_to_pidgin_window(PidginWindow *, gpointer) {}
void detach_from_pidgin_window(PidginWindow *, gpointer) {}
void attach_to_all_windows(void) {}
void detach_from_all_windows(void) {}
void conv_created_cb(PurpleConversation *, gpointer) {}
void insert_text_cb(GtkTextBuffer *, GtkTextIter *, gchar *, gint, gpointer) {}
void delete_text_cb(GtkTextBuffer *, GtkTextIter *, GtkTextIter *, gpointer) {}
void update_text(gpointer, int) {}
