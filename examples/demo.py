"""A short tour of what daubline can do so far: build a small numeric graph, execute it,
edit one node by its identity and execute again."""
import daubline._py as dl

ctx = dl.Context()

# area = pi * radius^2, one node per call; the graphs are immutable and shared.
radius = dl.float_constant_internal(2.0)
area = dl.float_multiply_internal(dl.pi_internal(), dl.float_squared_internal(radius))
print("area of a circle of radius 2:", area.execute(ctx).as_float())

# Every node keeps its persistent id; an edit rebuilds the nodes above it.
bigger = area.replacing(radius.persistent_id(), dl.float_constant_internal(3.0))
print("area of a circle of radius 3:", bigger.execute(ctx).as_float())
print("same root node:", bigger.persistent_id() == area.persistent_id())

# Integers are 32-bit and wrap.
total = dl.int_add_internal(dl.int_constant_internal(2147483647), dl.int_constant_internal(1))
print("2147483647 + 1 =", total.execute(ctx).as_int())
print("result type:", total.execute(ctx).type_name())
