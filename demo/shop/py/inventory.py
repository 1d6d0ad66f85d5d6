"""A tiny inventory used by the tessary demo."""


class Inventory:
    def __init__(self):
        self.items = {}

    def add(self, name, count=1):
        self.items[name] = self.items.get(name, 0) + count
        return self.items[name]

    def remove(self, name, count=1):
        left = self.items.get(name, 0) - count
        if left <= 0:
            self.items.pop(name, None)
            return 0
        self.items[name] = left
        return left


def restock(inventory, names):
    for name in names:
        inventory.add(name, 10)
    return inventory
