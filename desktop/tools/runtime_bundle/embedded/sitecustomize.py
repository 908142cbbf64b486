# Bootstrap of the runtime's Python. The installed runtime is verified file by file, so nothing
# may be written into it: byte-code caches go nowhere.
import sys

sys.dont_write_bytecode = True
