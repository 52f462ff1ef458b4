"""Images, colours, vector drawings, styled text and short movies as immutable
graphs of typed nodes, evaluated on the GPU."""
