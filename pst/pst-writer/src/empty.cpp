// The writer is declared in pst/writer/store_writer.h; its layers land here.
