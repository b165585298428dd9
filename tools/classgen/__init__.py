"""Class-description generator.

The schema (game/object/classes/*.toml) is the one description of every game
class. `schema.load_schema` reads and checks it into a model; each emitter
module turns the model into C++ under the build tree's generated/ folder.
Later passes (record writers/readers, class-default files, row mapping) add an
emitter module that takes the same model.
"""
