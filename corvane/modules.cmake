# Every deliverable extension module, one line each, sorted by dotted name.
corvane_module(corvane.mod.stock.bar)
corvane_module(corvane.mod.stock.data.quote_board)
corvane_module(corvane.mod.stock.tick)
corvane_module(corvane.mod.stock.utils.const)
corvane_module(corvane.mod.zelmo.setting)
corvane_module(corvane.mod.zelmo.utils.deferred_import)
corvane_module(corvane.utils.exception)
