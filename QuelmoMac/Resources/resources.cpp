// The resources are compiled into object files that every linker of quelmo_resources pulls in.
