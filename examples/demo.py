"""A short tour of what daubline can do so far."""
import daubline._py as dl

ctx = dl.Context()
print("Context ready:", ctx)
